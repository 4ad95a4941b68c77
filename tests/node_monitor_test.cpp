/*
 * Node-monitor entry points: each of the seventeen forwarders reaches its CM
 * function with its arguments as the host passed them (dropped, rearranged or
 * unwrapped where the interface says so), the wait of skgxnpstat in
 * hundredths of a second, and the lookup of a node number by name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "ntcm.h"
#include "test_util.h"
#include "vezor.h"

using namespace cmtest;
using namespace std::chrono_literals;

/* ---- the host's slosFillErr, recording its calls --------------------------- */

namespace {

// The texts are copied into strings, so a test can still read them after the caller's own buffers
// are gone. Both pointers must therefore be non-null.
struct FillErrCall {
    slos *ose;
    sword category;
    sword osError;
    std::string operation;
    std::string location;
};

// Shared by all tests of this program: SetUp empties it before each test, and a test that loops
// over cases and expects no report must empty it itself. It has no lock, so the recording relies
// on calls arriving on the test's own thread.
std::vector<FillErrCall> fillErrCalls;

} // namespace

// This stands between the two unnamed namespaces because inside one it would get internal linkage,
// and the library's reference could not be resolved to it.
extern "C" void slosFillErr(slos *ose, sword category, sword osError, const char *operation,
                            const char *location)
{
    fillErrCalls.push_back({ose, category, osError, operation, location});
}

namespace {

constexpr ULONG kMyNode = 2;
// Must match the number of names DefaultModel sets. Valid node numbers are 0 to 2, so this value
// is also the first invalid one, which the skgxnqname row uses for its refusal.
constexpr ULONG kMaxNodes = 3;
constexpr ULONG kMaxMembers = 48;
constexpr ULONG kMember = 5;          /* the host's primary membership */
constexpr ULONG kSecondaryMember = 6; /* the host's secondary membership */
constexpr char kGroup[] = "grp";
// Output buffers are filled with this byte before a call. The byte just behind the size passed in
// must still hold it afterwards, which shows that the size reached the CM function and was
// respected.
constexpr unsigned char kUntouched = 0xEE;

/* Host memory of the size the library asks for, zeroed, suitably aligned. */
class HostMemory {
public:
    explicit HostMemory(CMDATATYPE type)
    {
        VANTIKERR record = {};
        size_t size = CMGetDataTypeSize(&record, type, nullptr, 0);
        // The division rounds down and the added element makes up for it. With 16-byte elements a
        // size of 40 gives 40 / 16 + 1 = 3 elements, 48 bytes. Even a size of 0 leaves one
        // element, so get() has real memory to point at.
        words_.assign(size / sizeof(std::max_align_t) + 1, std::max_align_t{});
    }
    // The vector is never resized after construction, so this address stays the same. That matters
    // because handles keep a pointer to the context they were made with.
    void *get() { return words_.data(); }

private:
    std::vector<std::max_align_t> words_;
};

/* A writable text the host hands over, terminated. */
std::vector<text> Text(const std::string &s)
{
    // An empty string still yields one byte, the terminator, so an empty node name is a valid
    // argument and not a null pointer.
    std::vector<text> bytes(s.begin(), s.end());
    bytes.push_back('\0');
    return bytes;
}

std::string Str(const Bytes &bytes)
{
    // The length comes from the byte count and not from a terminator, so comparing the result also
    // checks that exactly the given number of bytes was sent.
    return std::string(bytes.begin(), bytes.end());
}

// Member and Secondary include everything Context gives, since joining and registering both need a
// live context. Daemon leaves the context memory zeroed, for tests that initialize it themselves.
enum class Needs { Daemon, Context, Member, Secondary };

/* The default cluster: three nodes, this one node 2, nodes 0 and 2 up. */
void DefaultModel(FakeDaemon &daemon)
{
    daemon.SetNodeInfo(kMyNode, kMaxNodes, kMaxMembers);
    daemon.SetNodeNames({"alpha", "beta", "gamma"});
    daemon.SetUpNodes({0, 2});
}

/*
 * A host with a fake daemon and, as asked, a live context and a primary or a
 * secondary membership in kGroup. Its error record starts patterned; the dead
 * context and handle are zeroed memory the library never made live.
 */
struct Host {
    // Declared first, so the daemon exists before the library is called for the sizes below and
    // outlives all memory the library works on.
    FakeDaemon daemon;
    // The known pattern lets RecordUnchanged detect a write of any kind, which a zeroed record
    // would hide if zeros were written.
    VANTIKERR record = PatternedErrorRecord();
    HostMemory context{CMDATATYPE_CONTEXT};
    HostMemory handle{CMDATATYPE_PGRPHANDLE};
    HostMemory secondary{CMDATATYPE_SGRPHANDLE};
    HostMemory deadContext{CMDATATYPE_CONTEXT};
    // Also stands in for a dead secondary handle in the skgxnsdr row, where the refusal reports
    // this same address.
    HostMemory deadHandle{CMDATATYPE_PGRPHANDLE};
    std::vector<text> group = Text(kGroup);

    explicit Host(Needs needs, const std::function<void(FakeDaemon &)> &model = DefaultModel)
    {
        // The model must be in place before CMInitContext, because that call already asks the
        // daemon for the node information set here.
        model(daemon);
        if (needs == Needs::Daemon)
            return;
        // Setup reports into this local record and not into the host's, so the host's record still
        // holds its pattern when the test begins. The checks below are EXPECT and not ASSERT
        // because ASSERT returns from the function, which a constructor does not allow.
        VANTIKERR error;
        EXPECT_EQ(CMInitContext(&error, context.get(), nullptr, nullptr, nullptr, 0), 1u);
        if (needs == Needs::Member) {
            ULONG member = kMember;
            // The two texts differ from their first letter on, so a public query that returned
            // private data, or the reverse, would show. The rows read only the first six bytes,
            // "secret" and "public".
            std::string priv = "secret-data", pub = "public-data";
            EXPECT_EQ(CMGroupJoin(&error, context.get(), const_cast<char *>(kGroup), &member,
                                  priv.data(), ULONG(priv.size()), pub.data(), ULONG(pub.size()),
                                  handle.get(), nullptr, 0),
                      1u);
        }
        // A secondary member registers with its number passed by value and hands over no data, so
        // no granted number comes back, unlike the join above.
        if (needs == Needs::Secondary) {
            EXPECT_EQ(CMGroupRegister(&error, context.get(), const_cast<char *>(kGroup),
                                      kSecondaryMember, secondary.get(), nullptr, 0),
                      1u);
        }
    }

    ~Host()
    {
        VANTIKERR error;
        // The context may be dead by now: the skgxncdel row deletes it itself, and a host built
        // with Needs::Daemon may never have made it live. Memberships still held are not left one
        // by one before the context goes.
        if (CheckCtxIsValid(context.get()) != nullptr)
            CMDeleteContext(&error, context.get(), nullptr, 0);
    }

    // The host's slos and the library's VANTIKERR are the same memory, so whatever a CM function
    // reports through ose can be read back from record.
    slos *ose() { return reinterpret_cast<slos *>(&record); }
    CMCONTEXT *ctx() { return static_cast<CMCONTEXT *>(context.get()); }
    CMCONTEXT *dead() { return static_cast<CMCONTEXT *>(deadContext.get()); }
    CMPHANDLE *hdl() { return static_cast<CMPHANDLE *>(handle.get()); }
    CMSHANDLE *shdl() { return static_cast<CMSHANDLE *>(secondary.get()); }
    CMPHANDLE *deadHdl() { return static_cast<CMPHANDLE *>(deadHandle.get()); }
    // A view into the library's own context layout, used to check stored values that no entry
    // point returns.
    LPIMPLCONTEXT impl() { return static_cast<LPIMPLCONTEXT>(context.get()); }

    /* The requests the daemon received from index `from` on. */
    std::vector<Request> RequestsSince(size_t from) const
    {
        std::vector<Request> all = daemon.Requests();
        // The index is capped at the list's end, so asking from 3 when only 2 requests are
        // recorded gives an empty list and not an invalid iterator.
        return std::vector<Request>(all.begin() + long(std::min(from, all.size())), all.end());
    }
};

// The order of arrival is kept, so comparing the result with an expected list checks order and
// count as well as the types.
std::vector<USHORT> TypesOf(const std::vector<Request> &requests)
{
    std::vector<USHORT> types;
    for (const Request &r : requests)
        types.push_back(r.Type());
    return types;
}

/* What the CM function writes into the host's record when it refuses. */
struct Refusal {
    long result;
    // This differs between functions: 0 for most rows, -1 for the attribute query, and
    // CMGROUPEVENT_EINVAL for the status wait.
    long failure;                  /* the function's failure value */
    std::optional<DWORD> category; /* unset: the record stays as it was */
    // Holds at most the first twelve characters of the function's name: CMInitContext appears as
    // CMInitContex, while the eleven of CMGroupJoin fit. The public and private data queries both
    // appear as CMGetMemberP, so it is the request type of the accepted call that tells those two
    // apart.
    std::string location;
    std::string message;
};

// One row of the table. The test runs refuse before call on the same host, so refuse must leave
// intact the context, membership and daemon state that call depends on.
struct Forwarding {
    const char *entryPoint;
    Needs needs;
    /* Calls the entry point with arguments its CM function accepts; returns its result. */
    std::function<long(Host &)> call;
    long expected;
    // The exact requests of the accepted call, in order. An empty list means the call must be
    // answered without asking the daemon.
    std::vector<USHORT> requests;
    /* What reached the CM function and the daemon, checked after the call. */
    std::function<void(Host &, const std::vector<Request> &)> arrived;
    /* Calls it with arguments its CM function refuses. */
    std::function<Refusal(Host &)> refuse;
};

// The rows outlive this function, so their lambdas capture the helpers below by copy. A capture by
// reference would dangle once the table is returned.
std::vector<Forwarding> ForwardingTable()
{
    // For rows whose call already checks all its outputs and whose request type alone says enough
    // about the request.
    const auto nothing = [](Host &, const std::vector<Request> &) {};
    // The message contains the address of the rejected context, which is known only at run time,
    // so each row passes the pointer it used.
    const auto badContext = [](long result, const char *location, const void *ctx) {
        return Refusal{result, 0, CMERROR_BADARG, location, "Bad Context[" + PointerHex(ctx) + "]"};
    };
    const auto badHandle = [](long result, long failure, const char *location, const void *handle) {
        return Refusal{result, failure, CMERROR_BADARG, location, "Bad Group Handle[" + PointerHex(handle) + "]"};
    };
    // Static, so the lambdas can name these two without capturing them and the pointers given to
    // the library stay valid after this function returns.
    static CMCALLBACKS callbacks = TraceCallbacks(1);
    static int callbackContext;
    return {
        {"skgxncin", Needs::Daemon,
         [](Host &h) {
             return long(skgxncin(h.ose(), h.ctx(), reinterpret_cast<skgcb *>(&callbacks),
                                  reinterpret_cast<skgcbctx *>(&callbackContext), nullptr, 0));
         },
         1, {CMMSGTYPE_IDINFO, CMMSGTYPE_NODEINFO},
         [](Host &h, const std::vector<Request> &) {
             // The tag shows the zeroed memory became a live context. The next two checks look
             // inside it to show that both the callbacks and their context pointer arrived, and
             // not in exchanged places.
             EXPECT_EQ(h.impl()->id, CM_CONTEXT_TAG);
             EXPECT_EQ(h.impl()->callBacks.Trace, callbacks.Trace);
             EXPECT_EQ(h.impl()->callBackContext, &callbackContext);
         },
         [=](Host &h) {
             // Null is used here and not the dead context, because zeroed memory is exactly what
             // this entry point accepts and turns into a live context.
             return badContext(long(skgxncin(h.ose(), nullptr, nullptr, nullptr, nullptr, 0)), "CMInitContex", nullptr);
         }},
        {"skgxncdel", Needs::Context, [](Host &h) { return long(skgxncdel(h.ose(), h.ctx(), nullptr, 0)); },
         1, {CMMSGTYPE_CLIENTEXIT},
         [](Host &h, const std::vector<Request> &) {
             EXPECT_EQ(CheckCtxIsValid(h.context.get()), nullptr);
             // The daemon notices the closed connection on its own side, possibly after the call
             // has returned, so the check waits for up to two seconds.
             EXPECT_TRUE(h.daemon.WaitForDisconnect(0, 2s));
         },
         [=](Host &h) {
             return Refusal{long(skgxncdel(h.ose(), h.dead(), nullptr, 0)), 0, CMERROR_BADARG, "CMDeleteCont",
                            "Bad Context[" + PointerHex(h.dead()) + "]"};
         }},
        {"skgxntrace", Needs::Context,
         [](Host &h) { return long(skgxntrace(h.ose(), h.ctx(), nullptr, 0x5a)); }, 1, {},
         [](Host &h, const std::vector<Request> &) { EXPECT_EQ(h.impl()->traceFlags, 0x5au); },
         [=](Host &h) {
             return badContext(long(skgxntrace(h.ose(), h.dead(), nullptr, 0x5a)), "CMTrace", h.dead());
         }},
        {"skgxnqtsz", Needs::Context,
         [](Host &h) { return long(skgxnqtsz(h.ose(), CMDATATYPE_PGRPHANDLE, nullptr, 0)); },
         long(sizeof(IMPLGRPHANDLE)), {}, nothing,
         [](Host &h) {
             return Refusal{long(skgxnqtsz(h.ose(), 99, nullptr, 0)), 0, CMERROR_BADARG, "CMGetDataTyp",
                            "Bad DataType"};
         }},
        /* The context is dropped: a null one does not matter. */
        {"skgxnqat", Needs::Context,
         [](Host &h) { return long(skgxnqat(h.ose(), nullptr, CMATTRIBUTE_MAX_MEMBERS, nullptr, 0)); },
         long(kMaxMembers), {}, nothing,
         [](Host &h) {
             // A null context is passed here too, yet the report is about the attribute, which
             // shows that the context plays no part in the refusal.
             return Refusal{long(skgxnqat(h.ose(), nullptr, 99, nullptr, 0)), -1, CMERROR_BADARG,
                            "CMGetAttribu", "Bad Attribute"};
         }},
        /* ose and flags are dropped: CMGetVersionInfo has no error record. */
        {"skgxnever", Needs::Context,
         [](Host &h) {
             // The client's minor version 7 is above the 0 the library reports and is still
             // accepted. The refusal below uses major version 3.
             CMVERSIONINFO client = {2, 7}, cm = {0, 0};
             text vendor[16];
             std::memset(vendor, kUntouched, sizeof(vendor));
             // A size of 6 is exactly filled by the vendor's letters, with no terminator added, so
             // the seventh byte must keep its pattern. The flags are all ones to show that they
             // have no influence on the result.
             long result = skgxnever(h.ose(), &client, &cm, vendor, 6, nullptr, 0xFFFFFFFF);
             EXPECT_EQ(cm.MajorVersion, 2u);
             EXPECT_EQ(cm.MinorVersion, 0u);
             EXPECT_EQ(std::string(reinterpret_cast<char *>(vendor), 6), "Vantik");
             EXPECT_EQ(vendor[6], kUntouched) << "vendsz not passed on";
             return result;
         },
         1, {}, nothing,
         [](Host &h) {
             CMVERSIONINFO client = {3, 0}, cm = {0, 0};
             text vendor[32];
             // With no error record to fill, the returned 0 is the only sign of the refusal, hence
             // the unset category.
             return Refusal{long(skgxnever(h.ose(), &client, &cm, vendor, sizeof(vendor), nullptr, 0)), 0,
                            std::nullopt, "", ""};
         }},
        {"skgxnqcnum", Needs::Context,
         [](Host &h) {
             // The starting value is no node number of the model, so a call that succeeded without
             // writing the result would fail the comparison.
             ub4 node = 0xDEAD;
             long result = skgxnqcnum(h.ose(), h.ctx(), &node, nullptr, 0);
             EXPECT_EQ(node, kMyNode);
             return result;
         },
         1, {}, nothing,
         [=](Host &h) {
             ub4 node;
             return badContext(long(skgxnqcnum(h.ose(), h.dead(), &node, nullptr, 0)), "CMGetNodeNum", h.dead());
         }},
        {"skgxnqname", Needs::Context,
         [](Host &h) {
             text name[8];
             std::memset(name, kUntouched, sizeof(name));
             ub4 length = 0;
             // Node 2 is "gamma". With room for 3 letters the call still succeeds, gives "gam"
             // without a terminator and reports 3, the number of bytes written and not the full
             // length of 5.
             long result = skgxnqname(h.ose(), h.ctx(), 2, name, 3, &length, nullptr, 0);
             EXPECT_EQ(std::string(reinterpret_cast<char *>(name), 3), "gam");
             EXPECT_EQ(name[3], kUntouched) << "bufsz not passed on";
             EXPECT_EQ(length, 3u);
             return result;
         },
         1, {CMMSGTYPE_NODENAMES}, nothing,
         [](Host &h) {
             text name[8];
             ub4 length;
             // The context is live here, so the refusal rests on the node number alone, and it
             // must come before any name request is sent.
             return Refusal{long(skgxnqname(h.ose(), h.ctx(), kMaxNodes, name, sizeof(name), &length, nullptr, 0)), 0,
                            CMERROR_BADARG, "CMGetNodeNam", "Bad Node Number[3]"};
         }},
        {"skgxnqvnds", Needs::Context,
         [](Host &h) {
             // The filler 0xAA is no node number, so the entries 0 and 2 must both have been
             // written by the call.
             ub4 nodes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
             ub4 count = 0;
             long result = skgxnqvnds(h.ose(), h.ctx(), nodes, 4, &count, nullptr, 0);
             EXPECT_EQ(count, 2u);
             EXPECT_EQ(nodes[0], 0u);
             EXPECT_EQ(nodes[1], 2u);
             return result;
         },
         1, {CMMSGTYPE_NODESTATE}, nothing,
         [](Host &h) {
             ub4 nodes[2], count;
             // Two elements would hold the two nodes that are up, but the function demands room
             // for every node of the cluster, 3 here, whatever their state.
             return Refusal{long(skgxnqvnds(h.ose(), h.ctx(), nodes, 2, &count, nullptr, 0)), 0, CMERROR_BADARG,
                            "CMGetNodeLis", "Insufficient NodeMapElements[2]- need[3]"};
         }},
        /* The map is unwrapped: the bits go where grpbits_skgxnmap points. */
        {"skgxnqgrp", Needs::Context,
         [](Host &h) {
             h.daemon.SetGroupMap(kGroup, MakeGroupMap({1, 9}));
             bitvec bits[12];
             std::memset(bits, kUntouched, sizeof(bits));
             skgxnmap map = {bits};
             long result = skgxnqgrp(h.ose(), h.ctx(), h.group.data(), &map, nullptr, 0);
             CMGROUPMAP expected = MakeGroupMap({1, 9});
             // The map takes eight bytes, so the ninth must keep its pattern. The pointer in map
             // must also be unchanged, since the result is written through it and not over it.
             EXPECT_EQ(std::memcmp(bits, expected.MemberBits, 8), 0);
             EXPECT_EQ(bits[8], kUntouched);
             EXPECT_EQ(map.grpbits_skgxnmap, bits);
             return result;
         },
         1, {CMMSGTYPE_GROUPINFO},
         [](Host &, const std::vector<Request> &seen) {
             EXPECT_EQ(GroupNameOf(seen.at(0).Payload<GROUPINFO>().groupName), kGroup);
         },
         [=](Host &h) {
             bitvec bits[8];
             skgxnmap map = {bits};
             return badContext(long(skgxnqgrp(h.ose(), h.dead(), h.group.data(), &map, nullptr, 0)), "CMGroupGetLi", h.dead());
         }},
        {"skgxnpbdata", Needs::Member,
         [](Host &h) {
             char data[16];
             std::memset(data, kUntouched, sizeof(data));
             ub4 length = 0;
             // The member published eleven bytes, "public-data". Asking for 6 gives the first six
             // and a length of 6, again the number copied and not the number stored.
             long result = skgxnpbdata(h.ose(), h.ctx(), h.group.data(), kMember, data, 6, &length, nullptr, 0);
             EXPECT_EQ(std::string(data, 6), "public");
             EXPECT_EQ(static_cast<unsigned char>(data[6]), kUntouched) << "bufsz not passed on";
             EXPECT_EQ(length, 6u);
             return result;
         },
         1, {CMMSGTYPE_PUBLICINFO},
         [](Host &, const std::vector<Request> &seen) {
             GROUPMEMBERINFO asked = seen.at(0).Payload<GROUPMEMBERINFO>();
             EXPECT_EQ(asked.memberNo, kMember);
             EXPECT_EQ(GroupNameOf(asked.groupName), kGroup);
         },
         [=](Host &h) {
             char data[8];
             ub4 length;
             return badContext(long(skgxnpbdata(h.ose(), h.dead(), h.group.data(), kMember, data, 8, &length, nullptr, 0)), "CMGetMemberP", h.dead());
         }},
        /* memnum carries the wanted member number in and the granted one out. */
        {"skgxnreg", Needs::Context,
         [](Host &h) {
             // The granted number differs from the wanted 7, so the test can tell both directions
             // apart: the request must carry 7 and the variable must end as 11.
             h.daemon.SetGrantedMember(11);
             ub4 member = 7;
             std::string priv = "priv", pub = "pub";
             // The two lengths differ and leave out the terminators, so exchanged data or sizes
             // would show in the parsed join request.
             long result = skgxnreg(h.ose(), h.ctx(), h.group.data(), &member, priv.data(), 4, pub.data(), 3,
                                    h.hdl(), nullptr, 0);
             EXPECT_EQ(member, 11u);
             EXPECT_EQ(static_cast<LPIMPLGRPHANDLE>(h.handle.get())->ctx, h.context.get());
             return result;
         },
         1, {CMMSGTYPE_GROUPJOIN, CMMSGTYPE_GROUPINFO},
         [](Host &, const std::vector<Request> &seen) {
             JoinRequest join = ParseJoin(seen.at(0).bytes);
             // A failed ASSERT leaves only this lambda; the loop over the table goes on with the
             // next row.
             ASSERT_TRUE(join.wellFormed);
             EXPECT_EQ(join.fixed.memberNo, 7u);
             EXPECT_EQ(GroupNameOf(join.fixed.groupName), kGroup);
             EXPECT_EQ(Str(join.privateData), "priv");
             EXPECT_EQ(Str(join.publicData), "pub");
         },
         [=](Host &h) {
             ub4 member = 7;
             return badContext(long(skgxnreg(h.ose(), h.dead(), h.group.data(), &member, nullptr, 0, nullptr, 0, h.hdl(),
                                   nullptr, 0)), "CMGroupJoin", h.dead());
         }},
        {"skgxndrg", Needs::Member, [](Host &h) { return long(skgxndrg(h.ose(), h.hdl(), nullptr, 0)); }, 1,
         {CMMSGTYPE_GROUPEXIT},
         [](Host &h, const std::vector<Request> &seen) {
             // The host passes only the handle, so the member number in the request must come from
             // what the join stored in it.
             EXPECT_EQ(seen.at(0).Payload<GROUPEXIT>().memberNo, kMember);
             EXPECT_TRUE(h.daemon.Members().empty());
         },
         [=](Host &h) {
             return badHandle(long(skgxndrg(h.ose(), h.deadHdl(), nullptr, 0)), 0, "CMGroupExit", h.deadHdl());
         }},
        /* The map is unwrapped; the wait is covered by its own test below. */
        {"skgxnpstat", Needs::Member,
         [](Host &h) {
             CMGROUPMAP sent = MakeGroupMap({3, kMember});
             // The event is in the pipe before the call begins, so the wait of 100, one second, is
             // only an upper limit and the call need not use it up.
             EXPECT_TRUE(h.daemon.WriteEvent(kMember, Event::AtOnce(CMGROUPEVENT_SUSPEND).WithMap(sent), kGroup));
             bitvec bits[12];
             std::memset(bits, kUntouched, sizeof(bits));
             skgxnmap map = {bits};
             long result = skgxnpstat(h.ose(), h.hdl(), &map, 100, nullptr, 0);
             EXPECT_EQ(std::memcmp(bits, sent.MemberBits, 8), 0);
             EXPECT_EQ(bits[8], kUntouched);
             EXPECT_EQ(map.grpbits_skgxnmap, bits);
             return result;
         },
         CMGROUPEVENT_SUSPEND, {CMMSGTYPE_GROUPINFO}, nothing,
         [=](Host &h) {
             bitvec bits[8];
             skgxnmap map = {bits};
             // The failure value is an event code here, because this function's result is an event
             // and not a yes or no.
             return badHandle(long(skgxnpstat(h.ose(), h.deadHdl(), &map, 0, nullptr, 0)), CMGROUPEVENT_EINVAL, "CMGetGroupSt",
                              h.deadHdl());
         }},
        {"skgxnprdata", Needs::Member,
         [](Host &h) {
             char data[16];
             std::memset(data, kUntouched, sizeof(data));
             ub4 length = 0;
             long result = skgxnprdata(h.ose(), h.hdl(), kMember, data, 6, &length, nullptr, 0);
             // This is the start of the private text given at the join. Data taken from the public
             // text would read "public".
             EXPECT_EQ(std::string(data, 6), "secret");
             EXPECT_EQ(static_cast<unsigned char>(data[6]), kUntouched) << "bufsz not passed on";
             EXPECT_EQ(length, 6u);
             return result;
         },
         1, {CMMSGTYPE_PRIVATEINFO},
         [](Host &, const std::vector<Request> &seen) {
             /* The member asked about travels in the header's status. */
             EXPECT_EQ(seen.at(0).Header().status, LONG(kMember));
         },
         [=](Host &h) {
             char data[8];
             ub4 length;
             return badHandle(long(skgxnprdata(h.ose(), h.deadHdl(), kMember, data, 8, &length, nullptr, 0)), 0, "CMGetMemberP", h.deadHdl());
         }},
        {"skgxnsrg", Needs::Context,
         [](Host &h) {
             return long(skgxnsrg(h.ose(), h.ctx(), h.group.data(), kSecondaryMember, h.shdl(), nullptr, 0));
         },
         1, {CMMSGTYPE_GROUPREGISTER},
         [](Host &h, const std::vector<Request> &seen) {
             // A registration carries the same GROUPJOIN structure as a join; only the message
             // type in the header differs.
             GROUPJOIN asked = seen.at(0).Payload<GROUPJOIN>();
             EXPECT_EQ(asked.memberNo, kSecondaryMember);
             EXPECT_EQ(GroupNameOf(asked.groupName), kGroup);
             EXPECT_EQ(static_cast<LPIMPLGRPHANDLE>(h.secondary.get())->ctx, h.context.get());
         },
         [=](Host &h) {
             return badContext(long(skgxnsrg(h.ose(), h.dead(), h.group.data(), kSecondaryMember, h.shdl(), nullptr, 0)), "CMGroupRegis", h.dead());
         }},
        {"skgxnsdr", Needs::Secondary, [](Host &h) { return long(skgxnsdr(h.ose(), h.shdl(), nullptr, 0)); }, 1,
         {CMMSGTYPE_GROUPDEREGISTER},
         [](Host &h, const std::vector<Request> &seen) {
             // Deregistering sends the GROUPEXIT structure that a primary exit uses as well, again
             // with the member number taken from the handle.
             EXPECT_EQ(seen.at(0).Payload<GROUPEXIT>().memberNo, kSecondaryMember);
             EXPECT_TRUE(h.daemon.Members().empty());
         },
         [=](Host &h) {
             return badHandle(long(skgxnsdr(h.ose(), h.deadHdl(), nullptr, 0)), 0, "CMGroupDereg", h.deadHdl());
         }},
    };
}

class NodeMonitorTest : public testing::Test {
protected:
    void SetUp() override { fillErrCalls.clear(); }
};

/*
 * Each forwarder, on a host of its own: called with arguments its CM
 * function accepts, it returns that function's result, causes exactly that
 * function's requests, delivers the arguments and leaves the host's record
 * as it was; called with arguments the function refuses, the record holds
 * that function's own report (its location names it) and nothing is sent.
 */
TEST_F(NodeMonitorTest, EveryEntryPointReachesItsCmFunctionWithItsArguments)
{
    std::vector<Forwarding> table = ForwardingTable();
    for (const Forwarding &row : table) {
        SCOPED_TRACE(row.entryPoint);
        // A new host for each row keeps one row's deleted context, changed trace flags or
        // memberships from reaching the next.
        Host host(row.needs);

        size_t before = host.daemon.RequestCount();
        VANTIKERR untouched = host.record;
        // The refusal goes first because an accepted call can use up what the host was given:
        // after skgxncdel or skgxndrg there is no live context or handle left.
        Refusal refusal = row.refuse(host);
        EXPECT_EQ(refusal.result, refusal.failure);
        EXPECT_EQ(host.daemon.RequestCount(), before) << "a refused call sent a request";
        if (refusal.category) {
            EXPECT_TRUE(ErrorIs(host.record, *refusal.category, 0, "", refusal.location, refusal.message));
        } else {
            EXPECT_TRUE(RecordUnchanged(untouched, host.record));
        }

        // The refusal has written its report into the record, so the pattern is laid again before
        // the accepted call is checked for leaving it alone.
        host.record = PatternedErrorRecord();
        untouched = host.record;
        before = host.daemon.RequestCount();
        EXPECT_EQ(row.call(host), row.expected);
        // The daemon may record a request only after the call has returned, as an exit message can
        // be sent without waiting for an answer. The result is not needed: if requests are still
        // absent, the comparison of types below fails.
        host.daemon.WaitForRequests(before + row.requests.size(), 2s);
        std::vector<Request> seen = host.RequestsSince(before);
        EXPECT_EQ(TypesOf(seen), row.requests);
        EXPECT_TRUE(RecordUnchanged(untouched, host.record)) << "a forwarder touched ose on success";
        // The checks read the first request with at(0), which would throw on an empty list and end
        // the whole test, so they run only when the count is right.
        if (seen.size() == row.requests.size())
            row.arrived(host, seen);
        EXPECT_TRUE(fillErrCalls.empty()) << "only skgxnqanum reports to the host";
    }
}

/* ---- skgxnpstat: hundredths of a second become milliseconds ---------------- */

/*
 * Writes a SUSPEND event to the member's pipe `after` the start, unless the
 * call has returned by then; a call still waiting 5 s later is ended by
 * closing the pipe, so that no wrong conversion can hang the test.
 */
class LateEvent {
public:
    LateEvent(FakeDaemon &daemon, milliseconds after)
        : thread_([this, &daemon, after] {
              // The first wait ends early if the call returns, and then no event is written. The
              // flag stays set, so the second wait ends at once too. For a wait of -1 the event
              // goes out after 300 ms, and the pipe would be closed only 5 s later.
              if (!WaitReturned(after))
                  daemon.WriteEvent(kMember, Event::AtOnce(CMGROUPEVENT_SUSPEND), kGroup);
              if (!WaitReturned(5s))
                  daemon.CloseEventPipe(kMember, kGroup);
          })
    {
    }
    ~LateEvent()
    {
        // Repeats the signal in case the scope was left before the test gave it. Without it the
        // join below could last until both waits had run out.
        Returned();
        thread_.join();
    }
    void Returned()
    {
        // The flag changes under the lock, so the thread cannot check it, find it unset and then
        // miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        returned_ = true;
        changed_.notify_all();
    }

private:
    bool WaitReturned(milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns true once the call has returned and false when the time is up. The predicate
        // covers wakeups without a cause and a flag that was set before the wait began.
        return changed_.wait_for(lock, wait, [this] { return returned_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool returned_ = false;
    // Declared last, because members are built in this order and the thread uses the mutex, the
    // condition and the flag as soon as it starts.
    std::thread thread_;
};

TEST_F(NodeMonitorTest, StatusWaitIsTenTimesTheHundredthsInThirtyTwoBits)
{
    struct Case {
        sb4 waitTime;
        milliseconds eventAfter;
        CMGROUPEVENT expected;
        // The bounds leave room for timer and scheduling error while still excluding wrong
        // factors. For a wait of 50, a factor of 1 would return after 50 ms, below 450, and a
        // factor of 100 would last until the event at 3000 ms, above 2500.
        milliseconds atLeast, below;
    } cases[] = {
        {50, 3000ms, CMGROUPEVENT_NULL, 450ms, 2500ms},   /* 500 ms without an event */
        {0, 3000ms, CMGROUPEVENT_NULL, 0ms, 400ms},       /* a look, no wait */
        /* 2^32 - 10 ms, a wait without limit: the event still arrives. */
        {-1, 300ms, CMGROUPEVENT_SUSPEND, 250ms, 2500ms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("wait_time " + std::to_string(c.waitTime));
        // Each case joins anew, so an event written late in one case cannot be read by the next.
        Host host(Needs::Member);
        bitvec bits[8];
        skgxnmap map = {bits};
        CMGROUPEVENT event;
        Clock::duration took;
        {
            // The inner scope ends the helper thread before the checks run and before the host,
            // whose daemon the thread uses, is destroyed.
            LateEvent late(host.daemon, c.eventAfter);
            // The clock starts after the helper thread does, so the event can come slightly less
            // than 300 ms after this point; the lower bound of 250 ms allows for that.
            Clock::time_point start = Clock::now();
            event = skgxnpstat(host.ose(), host.hdl(), &map, c.waitTime, nullptr, 0);
            took = Clock::now() - start;
            late.Returned();
        }
        EXPECT_EQ(event, c.expected);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

/* ---- skgxnqanum: the lookup of a node number by name ----------------------- */

struct Lookup {
    sword result;
    ub4 node;
    size_t nameQueries;
};

Lookup FindNode(Host &host, const std::string &name)
{
    std::vector<text> asked = Text(name);
    // No node number comes near this value, so a test can tell an untouched output from a written
    // one, even when the node found is 0.
    ub4 node = 0xDEADBEEF;
    size_t before = host.daemon.RequestCount();
    sword result = skgxnqanum(host.ose(), host.ctx(), asked.data(), &node, nullptr, 0);
    size_t queries = 0;
    for (const Request &r : host.RequestsSince(before))
        queries += r.Type() == CMMSGTYPE_NODENAMES;
    return {result, node, queries};
}

/* Node k is found after k + 1 name queries; letter case never matters and the lowest number wins. */
TEST_F(NodeMonitorTest, LookupIgnoresCaseAndTakesTheLowestNumber)
{
    Host host(Needs::Context, [](FakeDaemon &d) {
        d.SetNodeInfo(0, 5, 64);
        // Nodes 1 and 2 differ only in letter case, and node 4 has an empty name.
        d.SetNodeNames({"alpha", "Beta", "BETA", "gamma", ""});
    });
    struct Case {
        const char *name;
        ub4 node;
    } cases[] = {{"ALPHA", 0}, {"beta", 1}, {"BETA", 1}, {"GaMmA", 3}, {"", 4}};
    // "BETA" equals node 2 letter for letter, yet node 1 is the answer after two queries, because
    // "Beta" matches first and ends the search. The empty name passes over four longer names and
    // matches node 4 on the fifth query, so it does not count as a prefix of the others.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        host.record = PatternedErrorRecord();
        VANTIKERR untouched = host.record;
        Lookup found = FindNode(host, c.name);
        EXPECT_EQ(found.result, 1);
        EXPECT_EQ(found.node, c.node);
        EXPECT_EQ(found.nameQueries, c.node + 1);
        EXPECT_TRUE(RecordUnchanged(untouched, host.record));
    }
    EXPECT_TRUE(fillErrCalls.empty());
}

TEST_F(NodeMonitorTest, LookupOfAnUnknownNameAsksEveryNodeThenReportsToTheHost)
{
    Host host(Needs::Context, [](FakeDaemon &d) {
        d.SetNodeInfo(0, 4, 64);
        d.SetNodeNames({"alpha", "beta", "gamma", "delta"});
    });
    Lookup found = FindNode(host, "epsilon");
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.node, 0xDEADBEEFu) << "node_num is written only on success";
    EXPECT_EQ(found.nameQueries, 4u);
    // An ASSERT, since the lines below index the first entry and must not run on an empty list.
    ASSERT_EQ(fillErrCalls.size(), 1u);
    EXPECT_EQ(fillErrCalls[0].ose, host.ose());
    EXPECT_EQ(fillErrCalls[0].category, 7);
    EXPECT_EQ(fillErrCalls[0].osError, 0);
    EXPECT_EQ(fillErrCalls[0].operation, "skgxnqanum");
    EXPECT_EQ(fillErrCalls[0].location, "skgxnqanum2");
}

/* Until the daemon's node information has arrived the node count reads -1. */
TEST_F(NodeMonitorTest, LookupWithoutANodeCountReturnsAtOnceWithoutAReport)
{
    // The context is left for the test to initialize, because the daemon's answer has to be
    // scripted before CMInitContext asks for it.
    Host host(Needs::Daemon);
    host.daemon.Script(CMMSGTYPE_NODEINFO, Action::Status(-1));
    VANTIKERR error;
    CaptureStdout([&] { ASSERT_EQ(CMInitContext(&error, host.context.get(), nullptr, nullptr, nullptr, 0), 1u); });
    // Confirms the starting point: the context was made, yet the node count is still unknown.
    // Without this check, the absence of queries below could have another cause.
    ASSERT_EQ(CMGetAttributeValue(&error, CMATTRIBUTE_MAX_NODES, nullptr, 0), -1);

    VANTIKERR untouched = host.record;
    Lookup found = FindNode(host, "alpha");
    EXPECT_EQ(found.result, 0);
    EXPECT_EQ(found.node, 0xDEADBEEFu);
    EXPECT_EQ(found.nameQueries, 0u);
    // An unknown count is thus kept apart from a completed search without a match, which does
    // report to the host.
    EXPECT_TRUE(fillErrCalls.empty());
    EXPECT_TRUE(RecordUnchanged(untouched, host.record));
}

/* A failed name query ends the lookup with that query's own report, and no slosFillErr. */
TEST_F(NodeMonitorTest, LookupEndsWithAFailedNameQuerysReport)
{
    struct Case {
        const char *what;
        ULONG maxNodes;
        bool deadContext;
        // Counted from 1, so that 0 is free to mean that no query is refused.
        size_t refusedQuery; /* 0: none refused */
        size_t nameQueries;
        DWORD category;
        std::string message; /* "%x" stands for the dead context's address */
    } cases[] = {
        /* Names are served for nodes 0 to 31 only. */
        {"more than 32 nodes", 40, false, 0, 32, CMERROR_BADARG, "Bad Node Number[32]"},
        {"a context that is not live", 4, true, 0, 0, CMERROR_BADARG, "Bad Context[%x]"},
        {"the daemon refuses the second query", 4, false, 2, 2, CMERROR_DAEMON,
         "RPC failed status(0) respMsg->status(-1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole test and not for each case, so the record is emptied here.
        fillErrCalls.clear();
        Host host(Needs::Context, [&](FakeDaemon &d) {
            d.SetNodeInfo(0, c.maxNodes, 64);
            d.SetNodeNames({"alpha", "beta", "gamma", "delta"});
        });
        if (c.refusedQuery != 0) {
            // Scripted answers are used up in order. For refusedQuery 2 the loop adds one default
            // answer, for node 0, and the refusal then meets the query for node 1.
            for (size_t i = 1; i < c.refusedQuery; i++)
                host.daemon.Script(CMMSGTYPE_NODENAMES, Action::Default());
            host.daemon.Script(CMMSGTYPE_NODENAMES, Action::Status(-1));
        }
        std::vector<text> asked = Text("nowhere");
        ub4 node = 0xDEADBEEF;
        size_t before = host.daemon.RequestCount();
        // FindNode passes the live context, so this test makes its call directly in order to
        // choose the dead one.
        CMCONTEXT *ctx = c.deadContext ? host.dead() : host.ctx();
        EXPECT_EQ(skgxnqanum(host.ose(), ctx, asked.data(), &node, nullptr, 0), 0);
        EXPECT_EQ(node, 0xDEADBEEFu);
        // Compares the whole list of requests and not just a count, so a request of any other type
        // would fail as well.
        EXPECT_EQ(TypesOf(host.RequestsSince(before)), std::vector<USHORT>(c.nameQueries, CMMSGTYPE_NODENAMES));
        std::string message = c.message;
        // The address is known only now, so it is put in place of the marker; messages without the
        // marker stay as they are.
        if (size_t at = message.find("%x"); at != std::string::npos)
            message.replace(at, 2, PointerHex(ctx));
        EXPECT_TRUE(ErrorIs(host.record, c.category, 0, "", "CMGetNodeNam", message));
        EXPECT_TRUE(fillErrCalls.empty());
    }
}

/*
 * A name that fills its 128-byte slot arrives without a terminator; it is
 * compared as those 128 bytes and no further (the sanitizer build sees any
 * read past them).
 */
TEST_F(NodeMonitorTest, LookupComparesAFullSlotNameWithinItsBytes)
{
    // Exactly as long as the slot, so no room is left for a terminator.
    const std::string full(CM_NODENAME_SIZE, 'n');
    Host host(Needs::Context, [&](FakeDaemon &d) {
        d.SetNodeInfo(0, 2, 64);
        d.SetNodeNames({"other", full});
    });
    struct Case {
        std::string name;
        sword result;
    } cases[] = {
        {std::string(CM_NODENAME_SIZE, 'N'), 1},
        {full + "n", 0},
        {full.substr(1), 0},
    };
    // The 128 capitals match despite their case. The 129 letters agree with the slot for all its
    // bytes but go on after it, and the 127 letters end one short of it, so neither of those is a
    // match.
    for (const Case &c : cases) {
        SCOPED_TRACE("a name of " + std::to_string(c.name.size()) + " letters");
        Lookup found = FindNode(host, c.name);
        EXPECT_EQ(found.result, c.result);
        // A failed lookup leaves the node number at its starting value, so it is compared only on
        // success.
        if (c.result == 1) {
            EXPECT_EQ(found.node, 1u);
        }
    }
}

} // namespace
