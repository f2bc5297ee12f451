"""Signs requests with botocore's S3SigV4Auth at a fixed time, the reference
the request signer is checked against.

Reads one JSON object per line on standard input:
  {"method", "url", "params": [[name, value]...], "headers": [[name, value]...],
   "body_hex", "unsigned", "region", "service", "timestamp": "YYYYmmddTHHMMSSZ",
   "access_key", "secret"}
and prints one JSON object per line:
  {"canonical_request", "string_to_sign", "authorization"}
"""
import datetime
import json
import sys
import types
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class Recording(botocore.auth.S3SigV4Auth):
    def canonical_request(self, request):
        self.recorded_canonical = super().canonical_request(request)
        return self.recorded_canonical

    def string_to_sign(self, request, canonical_request):
        self.recorded_sts = super().string_to_sign(request, canonical_request)
        return self.recorded_sts


def sign(case):
    at = datetime.datetime.strptime(case["timestamp"], "%Y%m%dT%H%M%SZ")

    class FixedTime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return at

    auth = Recording(Credentials(case["access_key"], case["secret"]), case["service"],
                     case["region"])
    request = AWSRequest(method=case["method"], url=case["url"],
                         params=[tuple(p) for p in case["params"]],
                         data=bytes.fromhex(case["body_hex"]))
    for name, value in case["headers"]:
        request.headers[name] = value
    if case["unsigned"]:
        request.context["client_config"] = types.SimpleNamespace(
            s3={"payload_signing_enabled": False})
    with mock.patch.object(botocore.auth.datetime, "datetime", FixedTime):
        auth.add_auth(request)
    return {"canonical_request": auth.recorded_canonical,
            "string_to_sign": auth.recorded_sts,
            "authorization": request.headers["Authorization"]}


for line in sys.stdin:
    print(json.dumps(sign(json.loads(line))), flush=True)
