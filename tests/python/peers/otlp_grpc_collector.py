"""A small OTLP/gRPC collector for the push tests, run as a subprocess (the
module holds the interpreter lock for a whole push, so a server thread in
the test process could never answer).

    python otlp_grpc_collector.py LOG SCRIPT [--cert C --key K [--client-ca CA]] [--no-gzip]

SCRIPT is a JSON list of answers, used in turn (the last one repeats): each
{"code": int, "message": str, "trailers": {...}, "delay": seconds,
"partial_success": {"rejected_data_points": n, "error_message": s},
"raw": hex}; code 0 (the default) answers with a response message, or with
the raw bytes given as the message. Every request is decoded with
the published OTLP classes and appended to LOG as a JSON line (metadata, the
request re-encoded in hex). With --no-gzip the server refuses compressed
messages. The port is printed on stdout once the server listens on
127.0.0.1.
"""
import argparse
import json
import threading
import time
from concurrent import futures

import grpc
from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2, metrics_service_pb2_grpc

CODES = {c.value[0]: c for c in grpc.StatusCode}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("script")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--no-gzip", action="store_true")
    args = parser.parse_args()
    answers = json.loads(args.script)
    seen = [0]
    lock = threading.Lock()

    class Collector(metrics_service_pb2_grpc.MetricsServiceServicer):
        def Export(self, request, context):
            with lock:
                with open(args.log, "a") as f:
                    f.write(json.dumps({"metadata": [[k, v if isinstance(v, str) else v.hex()]
                                                     for k, v in context.invocation_metadata()],
                                        "request": request.SerializeToString().hex()}) + "\n")
                answer = answers[min(seen[0], len(answers) - 1)]
                seen[0] += 1
            time.sleep(answer.get("delay", 0))
            if answer.get("trailers"):
                context.set_trailing_metadata(list(answer["trailers"].items()))
            code = answer.get("code", 0)
            if code:
                context.abort(CODES[code], answer.get("message", ""))
            if "raw" in answer:
                return bytes.fromhex(answer["raw"])
            response = metrics_service_pb2.ExportMetricsServiceResponse()
            if "partial_success" in answer:
                response.partial_success.SetInParent()
                response.partial_success.rejected_data_points = answer["partial_success"]["rejected_data_points"]
                response.partial_success.error_message = answer["partial_success"]["error_message"]
            return response

    options = [("grpc.compression_enabled_algorithms_bitset", 1)] if args.no_gzip else []
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=options)
    # The service's own handler, with a serializer that also passes raw bytes.
    export = grpc.unary_unary_rpc_method_handler(
        Collector().Export, request_deserializer=metrics_service_pb2.ExportMetricsServiceRequest.FromString,
        response_serializer=lambda r: r if isinstance(r, bytes) else r.SerializeToString())
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(
        "opentelemetry.proto.collector.metrics.v1.MetricsService", {"Export": export}),))
    if args.cert:
        with open(args.cert, "rb") as f:
            cert = f.read()
        with open(args.key, "rb") as f:
            key = f.read()
        client_ca = None
        if args.client_ca:
            with open(args.client_ca, "rb") as f:
                client_ca = f.read()
        credentials = grpc.ssl_server_credentials([(key, cert)], root_certificates=client_ca,
                                                  require_client_auth=client_ca is not None)
        port = server.add_secure_port("127.0.0.1:0", credentials)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
