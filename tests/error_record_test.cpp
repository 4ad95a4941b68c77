/*
 * The error record: its layout to the byte, the cuts of its three text
 * fields, the stored locations, and the rule that a success leaves the
 * caller's record exactly as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fake_daemon.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;

namespace {

// The fill is neither zero nor an ASCII character, so a byte the library left alone can be told
// from a terminator or text it wrote.
constexpr unsigned char kFill = 0xA5;

/* The record's fields by their fixed offsets, independent of the declaration. */
constexpr size_t kCategoryAt = 0;
// The three text fields follow each other without a gap: 4 + 32 characters + terminator = 37,
// where the location starts.
constexpr size_t kOperationAt = 4;
// 37 + 12 characters + terminator = 50, the start of the message.
constexpr size_t kLocationAt = 37;
// 50 + 160 characters + terminator = 211, the end of the text.
constexpr size_t kOtherInfoAt = 50;
// One byte of padding brings the 32-bit OS error to a multiple of four.
constexpr size_t kGapAt = 211;
constexpr size_t kOSErrorAt = 212;

// The pointer goes into the caller's record, so writes through it change that record and it is
// valid no longer than the record is.
unsigned char *BytesOfRecord(VANTIKERR &record) { return reinterpret_cast<unsigned char *>(&record); }

void Put32(VANTIKERR &record, size_t offset, uint32_t value)
{
    // The value is copied in the machine's own byte order, as a plain assignment to the field
    // would store it.
    std::memcpy(BytesOfRecord(record) + offset, &value, sizeof(value));
}

/* A text and its terminator at offset; the bytes behind the terminator keep the fill. */
void PutText(VANTIKERR &record, size_t offset, const std::string &text)
{
    // There is no bounds check: the text must already be cut to its field, or it would run into
    // the next one and spoil the expectation.
    std::memcpy(BytesOfRecord(record) + offset, text.c_str(), text.size() + 1);
}

/* What a fill of a patterned record must leave: the pattern and exactly these bytes. */
VANTIKERR ExpectedRecord(uint32_t category, uint32_t osError, const std::string &operation,
                         const std::string &location, const std::string &message)
{
    // Starting from the same pattern as the record under test makes the later comparison cover the
    // gap and the bytes behind each terminator too.
    VANTIKERR record = PatternedErrorRecord(kFill);
    Put32(record, kCategoryAt, category);
    PutText(record, kOperationAt, operation);
    PutText(record, kLocationAt, location);
    PutText(record, kOtherInfoAt, message);
    Put32(record, kOSErrorAt, osError);
    return record;
}

} // namespace

TEST(ErrorRecordTest, FillWritesEachFieldAtItsOffsetAndNothingElse)
{
    // The last field ends at 212 + 4 = 216, so there is no tail padding that the offsets above
    // would miss.
    static_assert(sizeof(VANTIKERR) == 216);
    VANTIKERR record = PatternedErrorRecord(kFill);
    // The four bytes of the OS error all differ, so a swapped or shortened store would show. The
    // location has 13 characters and loses its last one.
    SetVantikErr(&record, 11, 0x01020304, "op", "CMGetNodeName", "Bad Node Number[%d]", 35);

    EXPECT_TRUE(RecordUnchanged(ExpectedRecord(11, 0x01020304, "op", "CMGetNodeNam", "Bad Node Number[35]"),
                                record));
    EXPECT_EQ(BytesOfRecord(record)[kGapAt], kFill) << "the alignment gap is never written";
}

TEST(ErrorRecordTest, NegativeCategoryIsStoredAsItsBitPattern)
{
    VANTIKERR record = PatternedErrorRecord(kFill);
    // An empty operation still writes its terminator at offset 4; the other 32 bytes of that field
    // keep the fill.
    SetVantikErr(&record, -1, 0, "", "CMTrace", "x");
    EXPECT_TRUE(RecordUnchanged(ExpectedRecord(0xFFFFFFFFu, 0, "", "CMTrace", "x"), record));
}

/* Each text field keeps at most its length and a terminator; the next field is never reached. */
struct CutCase {
    const char *name;
    std::string operation, location, message;
    std::string storedOperation, storedLocation, storedMessage;
};

// gtest finds this overload by the argument's type and uses it in failure output in place of a
// dump of the object.
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class ErrorRecordCutTest : public testing::TestWithParam<CutCase> {};

TEST_P(ErrorRecordCutTest, TextsAreCutToTheirFields)
{
    const CutCase &c = GetParam();
    VANTIKERR record = PatternedErrorRecord(kFill);
    // The message goes through "%s" so that its length is set by the argument alone and none of
    // its characters is read as a format.
    SetVantikErr(&record, 12, 7, c.operation.c_str(), c.location.c_str(), "%s", c.message.c_str());
    EXPECT_TRUE(RecordUnchanged(
        ExpectedRecord(12, 7, c.storedOperation, c.storedLocation, c.storedMessage), record));
}

// Each field has its own letter, and the surplus is 'X', so a text that spills into its neighbour
// is visible in the bytes.
const std::string k32(32, 'o'), k12(12, 'l'), k160(160, 'm');

// The lengths sit on both sides of the limit: for the operation 31, 32, 33 and 132 characters.
// Exactly 32 must be kept whole with its terminator, and 33 must already lose one.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ErrorRecordCutTest,
    testing::Values(
        CutCase{"AllEmpty", "", "", "", "", "", ""},
        CutCase{"ExactlyFull", k32, k12, k160, k32, k12, k160},
        CutCase{"OneOver", k32 + "X", k12 + "X", k160 + "X", k32, k12, k160},
        CutCase{"FarOver", k32 + std::string(100, 'X'), k12 + std::string(50, 'X'),
                k160 + std::string(300, 'X'), k32, k12, k160},
        CutCase{"OneUnder", k32.substr(1), k12.substr(1), k160.substr(1), k32.substr(1),
                k12.substr(1), k160.substr(1)}),
    [](const testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

TEST(ErrorRecordTest, LongFormattedMessageIsCutAfterFormatting)
{
    VANTIKERR record = PatternedErrorRecord(kFill);
    std::string name(150, 'g');
    // The result would be 17 + 150 + 1 = 168 characters. The cut at 160 leaves the prefix and 143
    // of the letters, and drops the closing bracket; cutting the argument before formatting would
    // give another text.
    SetVantikErr(&record, 11, 0, "", "CMGroupGetList", "Bad Group return(%s)", name.c_str());
    std::string full = "Bad Group return(" + name + ")";
    EXPECT_TRUE(RecordUnchanged(ExpectedRecord(11, 0, "", "CMGroupGetLi", full.substr(0, 160)),
                                record));
}

/* Every location the library passes, as the record stores it. */
struct LocationCase {
    const char *passed;
    const char *stored;
};

TEST(ErrorRecordTest, LocationsAreStoredCutToTwelveCharacters)
{
    // "CMGetNodeNum" has exactly twelve characters and survives whole, while the private and
    // public member info calls both end up as "CMGetMemberP" and can't be told apart by location.
    const LocationCase table[] = {
        {"CMGetDataTypeSize", "CMGetDataTyp"},  {"CMGetAttributeValue", "CMGetAttribu"},
        {"CMInitContext", "CMInitContex"},      {"CMDeleteContext", "CMDeleteCont"},
        {"CMTrace", "CMTrace"},                 {"CMGetNodeNum", "CMGetNodeNum"},
        {"CMGetNodeName", "CMGetNodeNam"},      {"CMGetNodeList", "CMGetNodeLis"},
        {"CMGetNodeState", "CMGetNodeSta"},     {"CMGroupGetList", "CMGroupGetLi"},
        {"CMGroupJoin", "CMGroupJoin"},         {"CMGroupExit", "CMGroupExit"},
        {"CMGroupRegister", "CMGroupRegis"},    {"CMGroupDeregister", "CMGroupDereg"},
        {"CMGetGroupStatus", "CMGetGroupSt"},   {"CMGetMemberPrivateInfo", "CMGetMemberP"},
        {"CMGetMemberPublicInfo", "CMGetMemberP"}, {"10", "10"},
    };
    for (const LocationCase &c : table) {
        SCOPED_TRACE(c.passed);
        // A fresh record for each row keeps the text of a longer location from showing behind a
        // shorter one.
        VANTIKERR record = PatternedErrorRecord(kFill);
        SetVantikErr(&record, 11, 0, "", c.passed, "m");
        EXPECT_TRUE(RecordUnchanged(ExpectedRecord(11, 0, "", c.stored, "m"), record));
    }
}

TEST(ErrorRecordTest, FailedCallFillsTheWholeRecord)
{
    VANTIKERR record = PatternedErrorRecord(kFill);
    // The call takes no context, so this failure needs no daemon to be running.
    EXPECT_EQ(CMGetDataTypeSize(&record, 9, nullptr, 0), 0u);
    EXPECT_TRUE(RecordUnchanged(ExpectedRecord(11, 0, "", "CMGetDataTyp", "Bad DataType"), record));
}

/*
 * Successes of every kind, with and without an exchange, leave a record that
 * an earlier failure filled exactly as it was.
 */
TEST(ErrorRecordTest, SuccessesLeaveAFilledRecordUnchanged)
{
    // Declared first, the daemon is destroyed last and is there for every call below.
    FakeDaemon daemon;
    VANTIKERR record = PatternedErrorRecord(kFill);
    // A failure provides the baseline: a success that cleared or rewrote the record would then
    // differ from the copy taken next.
    ASSERT_EQ(CMGetAttributeValue(&record, 99, nullptr, 0), -1);
    const VANTIKERR filled = record;

    IMPLCONTEXT first = {}, second = {};
    CMCALLBACKS callBacks = TraceCallbacks(0);
    EXPECT_EQ(CMInitContext(&record, &first, &callBacks, nullptr, nullptr, 0), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "first context";
    EXPECT_EQ(CMInitContext(&record, &second, nullptr, nullptr, nullptr, 0), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "second context";
    EXPECT_EQ(CMTrace(&record, &first, nullptr, 3), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "CMTrace";
    EXPECT_NE(CMGetDataTypeSize(&record, CMDATATYPE_PGRPHANDLE, nullptr, 0), 0u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "CMGetDataTypeSize";
    // The node array further down has room for these 4 nodes.
    EXPECT_EQ(CMGetAttributeValue(&record, CMATTRIBUTE_MAX_NODES, nullptr, 0), 4);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "CMGetAttributeValue";
    CMNODENUM node = 99;
    EXPECT_EQ(CMGetNodeNum(&record, &second, &node, nullptr, 0), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "CMGetNodeNum";
    char name[16];
    ULONG nameSize = 0;
    EXPECT_EQ(CMGetNodeName(&record, &second, 1, name, sizeof(name), &nameSize, nullptr, 0), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "CMGetNodeName";
    ULONG nodes[4], active = 0;
    EXPECT_EQ(CMGetNodeList(&record, &first, nodes, 4, &active, nullptr, 0), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "CMGetNodeList";
    // The first context goes while the second is still alive, so deletion is covered both with a
    // context remaining and with none.
    EXPECT_EQ(CMDeleteContext(&record, &first, nullptr, 0), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "deleting the first context";
    EXPECT_EQ(CMDeleteContext(&record, &second, nullptr, 0), 1u);
    EXPECT_TRUE(RecordUnchanged(filled, record)) << "deleting the last context";
    // The first context has a trace table, so a line written by one of its successful calls would
    // be found here.
    EXPECT_TRUE(TraceLines().empty());
}
