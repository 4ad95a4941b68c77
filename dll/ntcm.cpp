#include "vezor.h"
