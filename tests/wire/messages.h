/*
 * Whole messages as a client or the daemon writes them: a header, the
 * requests of every type a client sends, the responses the daemon sends,
 * and a join request taken apart again.
 */
#ifndef CMWIRE_MESSAGES_H
#define CMWIRE_MESSAGES_H

#include <string>
#include <string_view>

#include "records.h"

namespace cmwire {

/* Who a request comes from, as its header names it. */
struct Sender {
    USHORT seqNo = 1;
    ULONG procId = 0;
    ULONG threadId = 0;
};

/* This process and thread, as the library names them (the thread by pthread_self). */
Sender ThisThread(USHORT seqNo = 1);

/*
 * A message of `size` bytes: the header with these fields, zeros behind it.
 * A size below the header's 20 bytes cuts the header short.
 */
Bytes Message(USHORT type, size_t size, const Sender &sender, LONG status = 0);

/* A request of a fixed-size type with nothing but its header filled. */
Bytes Request(const Sender &sender, USHORT type, LONG status = 0);

Bytes JoinRequest(const Sender &sender, std::string_view group, ULONG member,
                  std::string_view pipePath, std::string_view privateData = {},
                  std::string_view publicData = {});
Bytes RegisterRequest(const Sender &sender, std::string_view group, ULONG member);
/* A GROUPEXIT or a GROUPDEREGISTER. */
Bytes ExitRequest(const Sender &sender, USHORT type, ULONG member, ULONG token);
Bytes GroupInfoRequest(const Sender &sender, std::string_view group);
/* The caller names itself; the member it asks about travels in the header's status. */
Bytes PrivateInfoRequest(const Sender &sender, ULONG asked, ULONG ownMember, ULONG ownToken);
Bytes PublicInfoRequest(const Sender &sender, std::string_view group, ULONG member);

/* The sender a request's header names, to echo in its response. */
inline Sender SenderOf(const CMMSG &request) { return {request.seqNo, request.procId, request.threadId}; }
/* No sender: the fields a response that echoes nothing leaves 0. */
inline constexpr Sender kNoSender = {0, 0, 0};

/*
 * A message as the daemon sends it: the header (`type`, `size` = 23 +
 * payload length, `status`, the sender's fields as given), the payload,
 * then the 3 zero bytes that the 23-byte header count leaves.
 */
Bytes Response(USHORT type, LONG status, const void *payload, size_t length,
               const Sender &echoed = kNoSender);
inline Bytes Response(USHORT type, LONG status, const Bytes &payload = {},
                      const Sender &echoed = kNoSender)
{
    return Response(type, status, payload.data(), payload.size(), echoed);
}

/* A join or registration request taken apart. */
struct JoinParts {
    bool wellFormed = false; /* the declared lengths fit inside the message */
    GROUPJOIN fixed = {};    /* the 156-byte fixed part (data[0] is not meaningful) */
    std::string eventPipe;   /* the path, without its terminator */
    Bytes privateData;
    Bytes publicData;
};
JoinParts ParseJoin(const Bytes &message);

} // namespace cmwire

#endif /* CMWIRE_MESSAGES_H */
