#!/usr/bin/env python3
"""Checks the stored backup format with an implementation of its own, independent of the client's C++ code.

    check_format.py REQUEST.json

REQUEST holds "data_dir" (the reference server's data folder), "password" (the set's encryption password, or
null for an unencrypted set) and "files": a list of {"manifest": the file manifest as the service returns it,
"source": the original file}. For every file, each chunk body is read from the server's chunk store
(chunks/<first two characters>/<content id>-<SHA-256 of the body>), its content id is recomputed (plain
SHA-256, or HMAC-SHA-256 under the scrypt key over "halvane-content-id:" and the plain digest), encrypted
bodies are opened as "HLV1" | nonce | AES-256-GCM ciphertext and tag with the content id as associated data,
and the whole file is compared with its hash, its size and the original bytes.

Prints "ok: FILES files, CHUNKS chunks" and exits 0, or prints the first fault and exits 1.
"""

import base64
import glob
import hashlib
import hmac
import json
import os
import re
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

HEX64 = re.compile(r"^[0-9a-f]{64}$")
ISO_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?\+00:00$")


class FormatError(Exception):
    pass


def require(condition, message):
    if not condition:
        raise FormatError(message)


def derive_key(password, salt_text, cache):
    if salt_text not in cache:
        require(len(salt_text) == 24, "salt is not 24 characters: %r" % salt_text)
        salt = base64.urlsafe_b64decode(salt_text.encode("ascii"))
        require(len(salt) == 16, "salt does not decode to 16 bytes")
        cache[salt_text] = Scrypt(salt=salt, length=32, n=2**15, r=8, p=1).derive(password.encode("utf-8"))
    return cache[salt_text]


def stored_bodies(data_dir, content_id):
    """Every body stored under the content id, after checking that each file's name carries its own hash."""
    bodies = []
    for path in sorted(glob.glob(os.path.join(data_dir, "chunks", content_id[:2], content_id + "-*"))):
        with open(path, "rb") as handle:
            body = handle.read()
        body_hash = os.path.basename(path)[len(content_id) + 1:]
        require(hashlib.sha256(body).hexdigest() == body_hash, "stored chunk file %s does not hold its hash" % path)
        bodies.append(body)
    require(bodies, "no stored body for content id %s" % content_id)
    return bodies


def plain_chunk(body, chunk, key):
    content_id = chunk["content_id"]
    if key is None:
        require(hashlib.sha256(body).hexdigest() == content_id, "plain chunk %s is not named by its SHA-256" % content_id)
        return body
    require(len(body) >= 32 and body[:4] == b"HLV1", "chunk %s is not an HLV1 chunk" % content_id)
    plain = AESGCM(key).decrypt(body[4:16], body[16:], content_id.encode("ascii"))
    require(len(body) == len(plain) + 32, "chunk %s has the wrong overhead" % content_id)
    digest = hashlib.sha256(plain).digest()
    expected = hmac.new(key, b"halvane-content-id:" + digest, hashlib.sha256).hexdigest()
    require(expected == content_id, "chunk %s is not named by its keyed digest" % content_id)
    return plain


def check_file(data_dir, password, entry, keys):
    manifest = entry["manifest"]
    chunks = sorted(manifest["chunks"], key=lambda chunk: chunk["index"])
    require([chunk["index"] for chunk in chunks] == list(range(len(chunks))), "chunk indexes are not 0..n-1")
    require(manifest["encrypted"] == (password is not None), "the encrypted flag does not match the set")
    require(HEX64.match(manifest["file_hash"]), "file_hash is not 64 lower-case hex digits")
    require(ISO_UTC.match(manifest["modified_at"]), "modified_at is not ISO 8601 UTC: %r" % manifest["modified_at"])
    content = bytearray()
    for chunk in chunks:
        require(HEX64.match(chunk["content_id"]), "content id is not 64 lower-case hex digits")
        key = None
        if password is not None:
            key = derive_key(password, chunk["salt"], keys)
        else:
            require("salt" not in chunk, "an unencrypted chunk entry carries a salt")
        plain = None
        failures = []
        for body in stored_bodies(data_dir, chunk["content_id"]):
            try:
                plain = plain_chunk(body, chunk, key)
                break
            except Exception as error:  # another account's body under the same id is tried next
                failures.append(str(error) or type(error).__name__)
        require(plain is not None, "; ".join(failures))
        require(len(plain) == chunk["size"], "chunk %d has %d bytes, the manifest says %d"
                % (chunk["index"], len(plain), chunk["size"]))
        content += plain
    require(len(content) == manifest["size_bytes"], "file size differs from size_bytes")
    require(hashlib.sha256(content).hexdigest() == manifest["file_hash"], "file hash differs from file_hash")
    with open(entry["source"], "rb") as handle:
        require(handle.read() == bytes(content), "content differs from the original %s" % entry["source"])
    return len(chunks)


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        request = json.load(handle)
    keys = {}
    chunk_count = 0
    try:
        for entry in request["files"]:
            try:
                chunk_count += check_file(request["data_dir"], request["password"], entry, keys)
            except FormatError as error:
                raise FormatError("%s: %s" % (entry["manifest"].get("relative_path", "?"), error))
    except FormatError as error:
        print("fault: %s" % error)
        return 1
    print("ok: %d files, %d chunks" % (len(request["files"]), chunk_count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
