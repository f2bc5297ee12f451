#!/usr/bin/env python3
"""Another S3 client's objects in a bucket of the object-store fixture:
botocore puts them the way any other program sharing the bucket would.

Reads one JSON object on standard input: port, ca_file, access_key_id,
secret_access_key, bucket, and objects (key -> text); puts each object.
"""
import json
import sys

import botocore.config
import botocore.session


def main():
    request = json.load(sys.stdin)
    client = botocore.session.get_session().create_client(
        "s3",
        region_name="us-east-1",
        endpoint_url="https://127.0.0.1:%d" % request["port"],
        aws_access_key_id=request["access_key_id"],
        aws_secret_access_key=request["secret_access_key"],
        verify=request["ca_file"],
        config=botocore.config.Config(s3={"addressing_style": "path"}),
    )
    for key, text in request["objects"].items():
        client.put_object(Bucket=request["bucket"], Key=key, Body=text.encode("utf-8"))


if __name__ == "__main__":
    main()
