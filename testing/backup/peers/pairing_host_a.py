#!/usr/bin/python3
"""An outside host for the short-code pairing tests: side A of SPAKE2 as
python3-spake2 plays it, Python's hmac for the subkeys and PyNaCl's
XChaCha20-Poly1305 for the sealed bundle. It shares no code with the
program's own side, so one mistake made on both sides cannot pass.

  pairing_host_a.py scalars
      reads password hex lines, writes the password scalar of each as 32
      bytes little-endian hex
  pairing_host_a.py PASSWORD_HEX PIN_HEX PLAINTEXT_HEX MODE
      reads the hello body, then the confirm body, one line each, and
      answers each with a line "STATUS BODY". MODE:
        honest         a wrong client confirmation is answered 403
        refuse-NNN     a wrong client confirmation is answered NNN
        answer-anyway  a wrong client confirmation is answered 200 all the same
        alter-bundle   one byte of the sealed bundle is changed
        array          the replies in their two-element array form
"""
import hashlib
import hmac
import json
import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt
from spake2 import SPAKE2_A
from spake2.parameters.ed25519 import ParamsEd25519

LABEL = b"quillmark/pairing/spake2/v1"
SESSION = 'session "1" \\ \u00e9'


def part(data):
    return len(data).to_bytes(8, "big") + data


def reply(status, members, array):
    body = list(members.values()) if array else members
    print(status, json.dumps(body), flush=True)


def scalars():
    for line in sys.stdin:
        w = ParamsEd25519.group.password_to_scalar(bytes.fromhex(line.strip()))
        print(w.to_bytes(32, "little").hex(), flush=True)


def pair(password, pin, plaintext, mode):
    array = mode == "array"
    side_a = SPAKE2_A(password, idA=b"quillmark-host", idB=b"quillmark-client")
    host_msg = side_a.start()
    client_msg = bytes.fromhex(json.loads(sys.stdin.readline())["client_msg"])
    reply(200, {"host_msg": host_msg.hex(), "session_id": SESSION}, array)

    key = side_a.finish(client_msg)
    context = part(LABEL) + part(pin.hex().encode()) + part(client_msg) + part(host_msg)

    def subkey(label):
        return hmac.new(key, LABEL + label + context, hashlib.sha256).digest()

    confirm = json.loads(sys.stdin.readline())
    if confirm["session_id"] != SESSION:
        reply(400, {}, False)
        return
    expected = subkey(b"confirm/client-to-host")
    if not hmac.compare_digest(bytes.fromhex(confirm["client_confirmation"]), expected):
        if mode.startswith("refuse-"):
            reply(int(mode[len("refuse-"):]), {}, False)
            return
        if mode != "answer-anyway":
            reply(403, {}, False)
            return
    sealed = bytearray(crypto_aead_xchacha20poly1305_ietf_encrypt(
        plaintext, context, subkey(b"seal/nonce")[:24], subkey(b"seal/credentials")))
    if mode == "alter-bundle":
        sealed[len(sealed) // 2] ^= 0x01
    reply(200, {"host_confirmation": subkey(b"confirm/host-to-client").hex(),
                "sealed_bundle": bytes(sealed).hex()}, array)


if __name__ == "__main__":
    if sys.argv[1] == "scalars":
        scalars()
    else:
        pair(bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]),
             sys.argv[4])
