#!/usr/bin/python3
"""An outside client of quillmark-host, sharing no code with Quillmark.

Built only from Python's standard library (ssl, http.client, hmac,
hashlib), it signs requests the way the host expects
("Quillmark1-HMAC-SHA256"), trusts the host's certificate by its SHA-256
pin alone and reports what came back. It reads one JSON object a line on
standard input and answers each with one JSON line on standard output:

  {"op": "request", "address": "127.0.0.1:PORT", "pin": HEX, "secret": HEX,
   "method": "POST", "path": "/backup/object/put/a", "body": "text",
   "body_hex": "00ff",           # the body's bytes, in place of "body"
   "repeat": N,                  # the body N times over
   "ts_offset": -301, "ts": 123, "nonce": "...",   # signing overrides
   "sign_path": "/other", "sign_body": "other",    # sign something else
   "no_auth": true,              # no Authorization line
   "authorization": "...",       # this Authorization value, as it stands
   "content_length": N,          # declare N instead of the body's length
   "send": N,                    # send only N body bytes, then hang up
   "hold": true,                 # with "send": then wait for the host to
                                 # end the connection instead
   "raw": "bytes"}               # write these bytes after the handshake
  -> {"status": 200, "body": "...", "sha256": HEX, "authorization": "..."}
     or {"error": "why"}

  {"op": "parallel", "requests": [...]}  -> {"results": [...]}, all at once
  {"op": "sign", "secret": HEX, "method", "path", "ts", "nonce", "body"}
  -> {"string_to_sign": "...", "sig": HEX}
"""
import hashlib
import hmac
import http.client
import json
import socket
import ssl
import sys
import threading
import time
import uuid

SCHEME = "Quillmark1-HMAC-SHA256"


def string_to_sign(method, path, ts, nonce, body_sha256):
    return "\n".join([SCHEME, method, path, str(ts), nonce, body_sha256])


def signature(secret, text):
    return hmac.new(secret, text.encode(), hashlib.sha256).hexdigest()


def authorization(req, secret, body):
    ts = req.get("ts", int(time.time()) + req.get("ts_offset", 0))
    nonce = req.get("nonce", uuid.uuid4().hex)
    signed_body = req["sign_body"].encode("latin-1") if "sign_body" in req else body
    digest = hashlib.sha256(signed_body).hexdigest()
    path = req.get("sign_path", req["path"])
    sig = signature(secret, string_to_sign(req["method"], path, ts, nonce, digest))
    return f"{SCHEME} ts={ts}, nonce={nonce}, body={digest}, sig={sig}"


class PinnedConnection(http.client.HTTPSConnection):
    """An HTTPS connection that trusts the peer's leaf by its pin alone."""

    def __init__(self, address, pin, timeout):
        host, port = address.rsplit(":", 1)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        super().__init__(host.strip("[]"), int(port), context=context, timeout=timeout)
        self.pin = pin

    def connect(self):
        super().connect()
        der = self.sock.getpeercert(binary_form=True)
        if hashlib.sha256(der).hexdigest() != self.pin:
            self.sock.close()
            raise ssl.SSLError("the certificate is not the pinned one")


def request(req):
    secret = bytes.fromhex(req["secret"])
    if "body_hex" in req:
        body = bytes.fromhex(req["body_hex"])
    else:
        body = req.get("body", "").encode("latin-1") * req.get("repeat", 1)
    conn = PinnedConnection(req["address"], req["pin"].replace("-", ""), req.get("timeout", 30))
    try:
        conn.connect()
        if "raw" in req:
            conn.sock.sendall(req["raw"].encode("latin-1"))
        else:
            conn.putrequest(req["method"], req["path"], skip_accept_encoding=True)
            conn.putheader("Content-Type", "application/octet-stream")
            conn.putheader("X-Quillmark-Run", req.get("run", "python-peer"))
            conn.putheader("Content-Length", str(req.get("content_length", len(body))))
            auth = None
            if "authorization" in req:
                auth = req["authorization"]
                conn.putheader("Authorization", auth)
            elif not req.get("no_auth"):
                auth = authorization(req, secret, body)
                conn.putheader("Authorization", auth)
            conn.endheaders()
            if "send" in req:
                conn.sock.sendall(body[: req["send"]])
                if req.get("hold"):
                    try:
                        conn.sock.recv(1)
                    except OSError:
                        pass
                    conn.close()
                    return {"sent": req["send"], "held": True}
                conn.sock.shutdown(socket.SHUT_RDWR)
                conn.close()
                return {"sent": req["send"]}
            if body and "content_length" not in req:
                conn.sock.sendall(body)
        if "raw" in req:
            response = http.client.HTTPResponse(conn.sock, method=req["method"])
            response.begin()
        else:
            response = conn.getresponse()
        data = response.read()
        out = {
            "status": response.status,
            "body": data.decode("latin-1"),
            "sha256": hashlib.sha256(data).hexdigest(),
            "length": len(data),
        }
        if "raw" not in req:
            out["authorization"] = auth
        return out
    except (OSError, http.client.HTTPException) as error:
        return {"error": f"{type(error).__name__}: {error}"}
    finally:
        conn.close()


def parallel(requests):
    results = [None] * len(requests)

    def run(i):
        results[i] = request(requests[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(requests))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"results": results}


def sign(req):
    body = req.get("body", "").encode("latin-1")
    text = string_to_sign(req["method"], req["path"], req["ts"], req["nonce"],
                          hashlib.sha256(body).hexdigest())
    return {"string_to_sign": text, "sig": signature(bytes.fromhex(req["secret"]), text)}


def main():
    for line in sys.stdin:
        req = json.loads(line)
        op = req.get("op", "request")
        if op == "parallel":
            answer = parallel(req["requests"])
        elif op == "sign":
            answer = sign(req)
        else:
            answer = request(req)
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
