/*
 * What the planted-file suites share: the kinds of thing an attacker can
 * leave at an event pipe path, and the check that a join met with one fails
 * with category 4 before anything is sent.
 */
#ifndef CMREL_PLANTED_H
#define CMREL_PLANTED_H

#include <gtest/gtest.h>

#include <string>

#include "fake_daemon.h"
#include "stress_util.h"

namespace cmrel {

/* Joins through a fresh context with `plant` run on the pipe path first, and checks the refusal. */
void ExpectJoinRefusedAtPlantedPath(const std::function<void(const std::string &path)> &plant);

} // namespace cmrel

#endif /* CMREL_PLANTED_H */
