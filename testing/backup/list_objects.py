#!/usr/bin/env python3
"""The objects of a bucket of the object-store fixture as another S3 client
sees them: botocore lists every key with its stored size.

Takes one JSON object as its argument: port, ca_file, access_key_id,
secret_access_key and bucket; writes one JSON object, key -> size.
"""
import json
import sys

import botocore.config
import botocore.session


def main():
    request = json.loads(sys.argv[1])
    client = botocore.session.get_session().create_client(
        "s3",
        region_name="us-east-1",
        endpoint_url="https://127.0.0.1:%d" % request["port"],
        aws_access_key_id=request["access_key_id"],
        aws_secret_access_key=request["secret_access_key"],
        verify=request["ca_file"],
        config=botocore.config.Config(s3={"addressing_style": "path"}),
    )
    objects = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=request["bucket"]):
        for item in page.get("Contents", []):
            objects[item["Key"]] = item["Size"]
    json.dump(objects, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
