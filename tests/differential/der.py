# SPDX-License-Identifier: ISC
"""Just enough DER to take a certificate apart, change its TBS part and sign
it again: what a certificate builder refuses to make (a v1 certificate, a
signature by a broken hash, an outer algorithm that is not the inner one)."""

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, padding, rsa


def read(der, at=0):
    """The TLV at `at`: (tag, start of content, end)."""
    tag = der[at]
    length = der[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[at:at + count], "big")
        at += count
    return tag, at, at + length


def items(content):
    """The TLVs of a constructed value's content, each whole."""
    out, at = [], 0
    while at < len(content):
        _, start, end = read(content, at)
        out.append(content[at:end])
        at = end
    return out


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytearray([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, bytes(body))


RSA_ALGS = {"md5": "1.2.840.113549.1.1.4", "sha1": "1.2.840.113549.1.1.5",
            "sha256": "1.2.840.113549.1.1.11", "sha384": "1.2.840.113549.1.1.12",
            "sha512": "1.2.840.113549.1.1.13"}
EC_ALGS = {"sha1": "1.2.840.10045.4.1", "sha256": "1.2.840.10045.4.3.2",
           "sha384": "1.2.840.10045.4.3.3", "sha512": "1.2.840.10045.4.3.4"}
HASHES = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def algorithm(key, hash_name):
    """The AlgorithmIdentifier a signature by key with hash_name carries."""
    if isinstance(key, rsa.RSAPrivateKey):
        return tlv(0x30, oid(RSA_ALGS[hash_name]) + b"\x05\x00")
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return tlv(0x30, oid(EC_ALGS[hash_name]))
    if isinstance(key, ed25519.Ed25519PrivateKey):
        return tlv(0x30, oid("1.3.101.112"))
    if isinstance(key, ed448.Ed448PrivateKey):
        return tlv(0x30, oid("1.3.101.113"))
    if isinstance(key, dsa.DSAPrivateKey):
        return tlv(0x30, oid({"sha1": "1.2.840.10040.4.3",
                              "sha256": "2.16.840.1.101.3.4.3.2"}[hash_name]))
    raise ValueError("no algorithm for this key")


def sign(key, hash_name, data):
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), HASHES[hash_name]())
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(data, ec.ECDSA(HASHES[hash_name]()))
    if isinstance(key, dsa.DSAPrivateKey):
        return key.sign(data, HASHES[hash_name]())
    return key.sign(data)


def time(when):
    """RFC 5280's choice: UTCTime through 2049, GeneralizedTime outside."""
    if 1950 <= when.year <= 2049:
        return tlv(0x17, when.strftime("%y%m%d%H%M%SZ").encode())
    return tlv(0x18, when.strftime("%Y%m%d%H%M%SZ").encode())


def resign(cert_der, signer, hash_name, version=None, outer_hash=None, spoil=False, dates=None):
    """cert_der signed again by signer: with another version (0 for v1,
    which drops the extensions too), another hash, an outer algorithm of
    another hash than the inner one, a spoilt signature, or dates that a
    builder refuses (before 1950, or the end before the start)."""
    _, start, end = read(cert_der)
    tbs, _, _ = items(cert_der[start:end])
    _, tstart, tend = read(tbs)
    fields = items(tbs[tstart:tend])
    if version is not None:
        if fields[0][0] == 0xA0:
            fields = fields[1:]
        fields = [f for f in fields if f[0] != 0xA3] if version == 0 else fields
        if version > 0:
            fields = [tlv(0xA0, tlv(0x02, bytes([version])))] + fields
    inner = algorithm(signer, hash_name)
    # [version], serial, signature, issuer, validity
    at = 2 if fields[0][0] == 0xA0 else 1
    fields[at] = inner
    if dates:
        fields[at + 2] = tlv(0x30, time(dates[0]) + time(dates[1]))
    tbs = tlv(0x30, b"".join(fields))
    signature = bytearray(sign(signer, hash_name, tbs))
    if spoil:
        signature[len(signature) // 2] ^= 0x5A
    outer = algorithm(signer, outer_hash) if outer_hash else inner
    return tlv(0x30, tbs + outer + tlv(0x03, b"\x00" + bytes(signature)))
