/*
 * Requests of the fixed-size message types, built in buffers of the sizes
 * the protocol gives each type, and the one exchange every entry point
 * makes: send, take the answer, and fill the error record when either the
 * link or the daemon failed.
 */
#ifndef DLL_REQUEST_H
#define DLL_REQUEST_H

#include "cmproto.h"
#include "vezor.h"

/* A message type without a record behind its header. */
struct CmNoPayload {};

template <class RequestRecord, class ResponseRecord>
struct CmRecords {
    using Request = RequestRecord;
    using Response = ResponseRecord;
};

/* The records behind the header of a request of each type and of its answer. */
template <CMMSGTYPE Type>
struct CmPayloads : CmRecords<CmNoPayload, CmNoPayload> {};
template <> struct CmPayloads<CMMSGTYPE_IDINFO> : CmRecords<CmNoPayload, CMIDINFO> {};
template <> struct CmPayloads<CMMSGTYPE_NODEINFO> : CmRecords<CmNoPayload, NODEINFO> {};
template <> struct CmPayloads<CMMSGTYPE_NODENAMES> : CmRecords<CmNoPayload, CMNODENAMES> {};
template <> struct CmPayloads<CMMSGTYPE_NODESTATE> : CmRecords<CmNoPayload, NODESTATE> {};
template <> struct CmPayloads<CMMSGTYPE_GROUPINFO> : CmRecords<GROUPINFO, GROUPINFO> {};
template <> struct CmPayloads<CMMSGTYPE_GROUPEXIT> : CmRecords<GROUPEXIT, CmNoPayload> {};
template <> struct CmPayloads<CMMSGTYPE_GROUPREGISTER> : CmRecords<GROUPJOIN, GROUPJOIN> {};
template <> struct CmPayloads<CMMSGTYPE_PRIVATEINFO> : CmRecords<GROUPMEMBERINFO, GROUPMEMBERINFO> {};
template <> struct CmPayloads<CMMSGTYPE_PUBLICINFO> : CmRecords<GROUPMEMBERINFO, GROUPMEMBERINFO> {};

/*
 * A request of a fixed-size type on the caller's stack, zero but for its
 * header. The header is addressed apart from the construction, so that it
 * can be made under a lock while the buffer outlives it.
 */
template <CMMSGTYPE Type>
class CmRequest {
public:
    using Payload = typename CmPayloads<Type>::Request;
    static constexpr size_t kSize = cmproto::RequestSize(Type);

    CmRequest() = default;
    /* Takes the context's next sequence number. */
    explicit CmRequest(LPIMPLCONTEXT ctx) { AddressFrom(ctx); }

    void AddressFrom(LPIMPLCONTEXT ctx, USHORT type = Type)
    {
        Address(CmNextSeqNo(ctx->veZorInfo), ctx->procId, ctx->threadId, type);
    }
    void Address(USHORT seqNo, ULONG procId, ULONG threadId, USHORT type = Type)
    {
        CmFillHeader(message_.msg(), type, kSize, seqNo, procId, threadId);
    }

    Payload &payload() { return *message_.template payload<Payload>(); }
    LPCMMSG msg() { return message_.msg(); }

private:
    CmMessage<kSize> message_;
};

/* The room for the answer to a request of a fixed-size type, on the caller's stack. */
template <CMMSGTYPE Type>
class CmResponse {
public:
    using Payload = typename CmPayloads<Type>::Response;
    static constexpr size_t kCapacity = cmproto::ResponseCapacity(Type);

    /* The buffer with its capacity preset, as the exchange expects it. */
    LPCMMSG receive() { return message_.asResponse(); }
    const Payload &payload() { return *message_.template payload<Payload>(); }

private:
    CmMessage<kCapacity> message_;
};

/*
 * One exchange on behalf of an entry point: true when the daemon answered
 * with success, else false with the record filled. A refused join is told
 * apart from every other failure.
 */
inline bool CmCall(LPVANTIKERR Error, LPCMDLLINFO veZorInfo, LPCMMSG request, LPCMMSG response,
                   const char *location)
{
    CmRpcResult result = CmExchange(veZorInfo, request, response);
    if (result.ok())
        return true;
    bool refused = request->type == CMMSGTYPE_GROUPJOIN && result.status == cmproto::kStatusJoinRefused;
    CmFail(Error, refused ? CMERROR_REFUSED : CMERROR_DAEMON, 0, location,
           "RPC failed status(%d) respMsg->status(%d)", result.rpc, static_cast<int>(result.status));
    return false;
}

/* A request of a fixed-size type and the room for its answer: the shape of most entry points. */
template <CMMSGTYPE Type>
class CmQuery {
public:
    explicit CmQuery(LPIMPLCONTEXT ctx) : ctx_(ctx), request_(ctx) {}

    typename CmRequest<Type>::Payload &request() { return request_.payload(); }
    bool Exchange(LPVANTIKERR Error, const char *location)
    {
        return CmCall(Error, ctx_->veZorInfo, request_.msg(), response_.receive(), location);
    }
    const typename CmResponse<Type>::Payload &answer() { return response_.payload(); }

private:
    LPIMPLCONTEXT ctx_;
    CmRequest<Type> request_;
    CmResponse<Type> response_;
};

#endif /* DLL_REQUEST_H */
