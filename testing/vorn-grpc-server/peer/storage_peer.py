#!/usr/bin/python3
"""A second storage peer for the gRPC storage client's tests, on Python's gRPC (generic
handlers, raw message bytes): one answer per request for every method of the storage service,
and a notification service whose Subscribe stream sends one branch-created event for the
requested repository, then ends. Prints the port it listens on (127.0.0.1 only), then serves
until stdin closes."""
import sys
from concurrent import futures

import grpc

SERVICE = "vorn.storage.v1.StorageService"
FRAGMENT = b"\x04\x10\x03\x18\x03"  # size_payload 3, size_content 3
PAYLOAD = b"abc"


def require_session(context):
    md = dict(context.invocation_metadata())
    if md.get("vorn-partition-bin") != md.get("hvc-repository-id-bin") or "authorization" not in md:
        context.abort(grpc.StatusCode.UNAUTHENTICATED, "session metadata missing")


def varint_prefix(message):
    """The key and varint of field 1 at the start of a message."""
    end = 1
    while message[end] & 0x80:
        end += 1
    return message[: end + 1]


def streamed(answer):
    def handler(requests, context):
        require_session(context)
        for request in requests:
            yield answer(request)

    return grpc.stream_stream_rpc_method_handler(handler)


def unary(answer):
    def handler(request, context):
        require_session(context)
        return answer(request)

    return grpc.unary_unary_rpc_method_handler(handler)


def get_answer(request):  # a bare Address in, a GetResponse out
    return b"\x0a" + bytes([len(request)]) + request + b"\x12" + FRAGMENT + b"\x1a\x03" + PAYLOAD


HANDLERS = {
    "Get": streamed(get_answer),
    "GetMetadata": streamed(get_answer),
    "Put": streamed(lambda r: r[:54]),  # the address field, echoed
    "Copy": streamed(lambda r: r[18:72]),  # the source address field
    "GetResolved": streamed(
        lambda r: varint_prefix(r) + b"\x1a\x20" + b"\x07" * 32 + b"\x22" + FRAGMENT + b"\x2a\x03" + PAYLOAD
    ),
    "PutResolved": streamed(varint_prefix),
    "MutableLoad": unary(lambda r: b"\x0a\x20" + b"\x05" * 32),
    "MutableStore": unary(lambda r: b""),
    "MutableCompareAndSwap": unary(lambda r: b"\x0a\x20" + r[36:68]),
    "Verify": unary(lambda r: b"\x08\x01"),
    "Query": unary(lambda r: b"\x0a" + bytes([len(r) // 54]) + b"\x01" * (len(r) // 54)),
}


def subscribe(request, context):  # SubscribeRequest {repository} in, one Event out
    repository = request[2:18]
    yield b"\x4a" + bytes([len(repository) + 2]) + b"\x0a" + bytes([len(repository)]) + repository


NOTIFICATIONS = {"Subscribe": grpc.unary_stream_rpc_method_handler(subscribe)}


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers(
        (
            grpc.method_handlers_generic_handler(SERVICE, HANDLERS),
            grpc.method_handlers_generic_handler("vorn.notification.NotificationService", NOTIFICATIONS),
        )
    )
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    sys.stdin.read()
    server.stop(None)


if __name__ == "__main__":
    main()
