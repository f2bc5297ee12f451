#!/usr/bin/python3
"""An outside client for the host's short-code pairing tests: side B of
SPAKE2 as python3-spake2 plays it, Python's hmac for the subkeys, PyNaCl's
XChaCha20-Poly1305 to open the sealed bundle, ssl and http.client for the
two requests. It shares no code with the host's side A, so one mistake made
on both sides cannot pass.

  pairing_client_b.py ADDRESS SHORT_CODE
      pairs with the host at ADDRESS ("127.0.0.1:PORT") and writes one JSON
      line: {"long_code": the opened bundle's text, "pin": the hex SHA-256
      of the leaf the hello connection was shown} on success, else
      {"status": N, "stage": "hello" | "confirm", "body": text} or
      {"error": why}. Its confirmation goes out in upper-case hex, which the
      host reads as well as lower case.
"""
import hashlib
import hmac
import http.client
import json
import ssl
import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt
from spake2 import SPAKE2_B

LABEL = b"quillmark/pairing/spake2/v1"
ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def password_of(code):
    """The 40-bit payload of "QMPS1-XXXXX-XXXXX": eight symbols of five bits,
    the first one the highest."""
    symbols = code.upper().replace("-", "")[len("QMPS1"):]
    value = 0
    for symbol in symbols[:8]:
        value = value * 32 + ALPHABET.index(symbol)
    return value.to_bytes(5, "big")


def part(data):
    return len(data).to_bytes(8, "big") + data


class Refused(Exception):
    pass


def post(address, path, body, pin=None):
    """POST one JSON body over a new TLS connection; answers the pin of the
    leaf shown and the reply's body. With `pin`, any other leaf ends it."""
    host, port = address.rsplit(":", 1)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection(host, int(port), context=context, timeout=20)
    try:
        conn.connect()
        shown = hashlib.sha256(conn.sock.getpeercert(binary_form=True)).hexdigest()
        if pin is not None and shown != pin:
            raise ssl.SSLError("the certificate is not the one hello was shown")
        conn.request("POST", path, body=json.dumps(body).encode(),
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        data = response.read()
        if response.status != 200:
            raise Refused(response.status, path, data.decode("latin-1"))
        return shown, json.loads(data)
    finally:
        conn.close()


def pair(address, code):
    side_b = SPAKE2_B(password_of(code), idA=b"quillmark-host", idB=b"quillmark-client")
    client_msg = side_b.start()
    pin, hello = post(address, "/pair/hello", {"client_msg": client_msg.hex()})
    host_msg = bytes.fromhex(hello["host_msg"])
    key = side_b.finish(host_msg)
    context = part(LABEL) + part(pin.encode()) + part(client_msg) + part(host_msg)

    def subkey(label):
        return hmac.new(key, LABEL + label + context, hashlib.sha256).digest()

    confirmation = subkey(b"confirm/client-to-host")
    _, confirm = post(address, "/pair/confirm",
                      {"session_id": hello["session_id"],
                       "client_confirmation": confirmation.hex().upper()}, pin)
    if not hmac.compare_digest(bytes.fromhex(confirm["host_confirmation"]),
                               subkey(b"confirm/host-to-client")):
        return {"error": "the host's confirmation does not match"}
    plaintext = crypto_aead_xchacha20poly1305_ietf_decrypt(
        bytes.fromhex(confirm["sealed_bundle"]), context, subkey(b"seal/nonce")[:24],
        subkey(b"seal/credentials"))
    return {"long_code": plaintext.decode(), "pin": pin}


def main():
    try:
        answer = pair(sys.argv[1], sys.argv[2])
    except Refused as refused:
        status, path, body = refused.args
        answer = {"status": status, "stage": path.rsplit("/", 1)[1], "body": body}
    except Exception as error:  # every other failure is the test's to report
        answer = {"error": f"{type(error).__name__}: {error}"}
    print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
