#!/usr/bin/env python3
"""The object-store tests' real store: moto_server on loopback over TLS,
checking the Signature Version 4 of every request.

  moto_fixture.py start DIR   makes a CA and a server certificate, starts
                              moto on a free port, creates the test user's
                              access key, and writes DIR/fixture.json
  moto_fixture.py stop DIR    stops the server by the process id it saved
  moto_fixture.py serve ...   (internal) the server itself

Needs moto, boto3 and botocore in the Python that runs it.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

BUCKET = "qm-fixture"
USER = "quillmark-tests"


def make_certificates(folder):
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=quillmark test CA", "-keyout", ca_key, "-out", ca_cert], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=s3.test",
                    "-keyout", key, "-out", csr], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:s3.test,DNS:*.s3.test\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert], **quiet)
    return ca_cert, cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=60):
    # A bare connect: an HTTP probe would use up one of the unauthenticated
    # calls the key creation needs.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"moto did not listen on port {port} within {seconds} s")


def start(folder):
    import boto3
    os.makedirs(folder, exist_ok=True)
    stop(folder)
    ca_cert, cert, key = make_certificates(folder)
    port = free_port()
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT="3")
    for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY"):
        env.pop(name, None)
    with open(os.path.join(folder, "moto.log"), "wb") as log:
        server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", "-H",
                                   "127.0.0.1", "-p", str(port), "-c", cert, "-k", key],
                                  env=env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                  start_new_session=True)
    with open(os.path.join(folder, "moto.pid"), "w") as f:
        f.write(str(server.pid))
    wait_for_port(port)

    endpoint = f"https://127.0.0.1:{port}"
    anonymous = dict(endpoint_url=endpoint, verify=ca_cert, region_name="us-east-1",
                     aws_access_key_id="bootstrap", aws_secret_access_key="bootstrap")
    iam = boto3.client("iam", **anonymous)
    iam.create_user(UserName=USER)
    iam.put_user_policy(UserName=USER, PolicyName="all", PolicyDocument=json.dumps({
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    created = iam.create_access_key(UserName=USER)["AccessKey"]
    s3 = boto3.client("s3", endpoint_url=endpoint, verify=ca_cert, region_name="us-east-1",
                      aws_access_key_id=created["AccessKeyId"],
                      aws_secret_access_key=created["SecretAccessKey"])
    s3.create_bucket(Bucket=BUCKET)

    fixture = {"port": port, "ca_file": ca_cert, "access_key_id": created["AccessKeyId"],
               "secret_access_key": created["SecretAccessKey"], "bucket": BUCKET,
               "pid": server.pid}
    with open(os.path.join(folder, "fixture.json.tmp"), "w") as f:
        json.dump(fixture, f)
    os.replace(os.path.join(folder, "fixture.json.tmp"), os.path.join(folder, "fixture.json"))


def stop(folder):
    pid_file = os.path.join(folder, "moto.pid")
    for name in ("fixture.json",):
        try:
            os.remove(os.path.join(folder, name))
        except FileNotFoundError:
            pass
    try:
        with open(pid_file) as f:
            pid = int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return
    os.remove(pid_file)
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(50):
            time.sleep(0.1)
            os.kill(pid, 0)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def serve(argv):
    # moto checks a signature against the query as its web layer decoded it,
    # so a correctly signed "prefix=generations%2F" would fail. Re-encode
    # every query name and value the way the canonical request does (RFC
    # 3986, "-_.~" kept) before the check; the check itself is unchanged.
    from moto import server
    from moto.iam import access_control

    def canonical(path):
        base, sep, query = path.partition("?")
        if not sep:
            return path
        pairs = []
        for part in query.split("&"):
            name, has_value, value = part.partition("=")
            encoded = urllib.parse.quote(urllib.parse.unquote(name), safe="-_.~")
            if has_value:
                encoded += "=" + urllib.parse.quote(urllib.parse.unquote(value), safe="-_.~")
            pairs.append(encoded)
        return base + "?" + "&".join(pairs)

    original = access_control.IAMRequestBase.__init__

    def patched(self, account_id, method, path, *args, **kwargs):
        original(self, account_id, method, canonical(path), *args, **kwargs)

    access_control.IAMRequestBase.__init__ = patched
    server.main(argv)


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] in ("start", "stop"):
        (start if sys.argv[1] == "start" else stop)(sys.argv[2])
    else:
        raise SystemExit(__doc__)
