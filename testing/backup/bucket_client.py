#!/usr/bin/env python3
"""Another S3 client of a bucket of the object-store fixture: botocore lists
its objects or puts new ones, as any other program sharing the bucket would.

Takes one JSON object as its argument: action ("list", "plant", "fetch" or
"delete"), port, ca_file, access_key_id, secret_access_key and bucket; for
"plant" objects (key -> text), for "fetch" folder, for "delete" keys. "list"
writes one JSON object, key -> stored size; "fetch" writes every object's
bytes as stored into a file of its own below folder, named by its position
in the listing (keys may hold anything a file name cannot).
"""
import json
import os
import sys

import botocore.config
import botocore.session


def client_for(request):
    return botocore.session.get_session().create_client(
        "s3",
        region_name="us-east-1",
        endpoint_url="https://127.0.0.1:%d" % request["port"],
        aws_access_key_id=request["access_key_id"],
        aws_secret_access_key=request["secret_access_key"],
        verify=request["ca_file"],
        config=botocore.config.Config(s3={"addressing_style": "path"}),
    )


def list_objects(client, bucket):
    objects = {}
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        for item in page.get("Contents", []):
            objects[item["Key"]] = item["Size"]
    json.dump(objects, sys.stdout)
    sys.stdout.write("\n")


def plant_objects(client, bucket, objects):
    for key, text in objects.items():
        client.put_object(Bucket=bucket, Key=key, Body=text.encode("utf-8"))


def fetch_objects(client, bucket, folder):
    n = 0
    for page in client.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        for item in page.get("Contents", []):
            body = client.get_object(Bucket=bucket, Key=item["Key"])["Body"].read()
            with open(os.path.join(folder, "object-%d" % n), "wb") as out:
                out.write(body)
            n += 1


def delete_objects(client, bucket, keys):
    for key in keys:
        client.delete_object(Bucket=bucket, Key=key)


def main():
    request = json.loads(sys.argv[1])
    client = client_for(request)
    action = request["action"]
    if action == "list":
        list_objects(client, request["bucket"])
    elif action == "fetch":
        fetch_objects(client, request["bucket"], request["folder"])
    elif action == "delete":
        delete_objects(client, request["bucket"], request["keys"])
    else:
        plant_objects(client, request["bucket"], request["objects"])


if __name__ == "__main__":
    main()
