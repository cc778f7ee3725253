# SPDX-License-Identifier: ISC
"""The certificates family: a seed chain (root, issuing CA, leaf for
127.0.0.1 and localhost; RSA or EC) as plain records, one or two parts of it
mutated at a time (build.py makes the files)."""

import datetime

from cryptography import x509
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
DAY = datetime.timedelta(days=1)
NAMES = {"root": "Diff Root CA", "issuing": "Diff Issuing CA", "leaf": "127.0.0.1",
         "other": "Diff Other CA"}


def seed(kind):
    key = ("rsa", 2048) if kind == "rsa" else ("ec", "secp256r1")

    def cert(name, signer, ca):
        ext = {"bc": (True, (ca, None)), "ski": (False, "own"), "aki": (False, "signer"),
               "ku": (True, {"key_cert_sign", "crl_sign"} if ca else {"digital_signature",
                                                                      "key_encipherment"})}
        if not ca:
            ext["eku"] = (False, [ExtendedKeyUsageOID.SERVER_AUTH])
            ext["san"] = (False, [("ip", "127.0.0.1"), ("dns", "localhost")])
        return {"name": name, "subject": [(NameOID.COMMON_NAME, NAMES[name], None)],
                "issuer": None, "signer": signer, "key": key, "hash": "sha256",
                "not_before": NOW - DAY, "not_after": NOW + 30 * DAY, "version": None,
                "outer_hash": None, "spoil": False, "ext": ext}

    return {"kind": kind, "host": "127.0.0.1",
            "certs": {"root": cert("root", "root", True),
                      "issuing": cert("issuing", "root", True),
                      "leaf": cert("leaf", "issuing", False),
                      "other": cert("other", "other", True)},
            "sent": ["leaf", "issuing"], "trust": ("pem", ["root"])}


# The mutations, each drawing its own variant: (name, function(chain, rng)
# -> what it did).  What each draws from is what RFC 5280 and the two TLS
# libraries' manuals say a verifier accepts, refuses or bounds.

def target(rng, chain, names=("leaf", "issuing", "root")):
    return rng.choice(names)


def m_dates(chain, rng):
    who = target(rng, chain)
    c = chain["certs"][who]
    how = rng.choice(["expired", "future", "inverted", "generalized", "pre1950", "edge"])
    if how == "expired":
        c["not_before"], c["not_after"] = NOW - 400 * DAY, NOW - rng.randint(1, 300) * DAY
    elif how == "future":
        c["not_before"], c["not_after"] = NOW + rng.randint(1, 300) * DAY, NOW + 400 * DAY
    elif how == "inverted":
        c["not_before"], c["not_after"] = NOW + 30 * DAY, NOW - DAY
    elif how == "generalized":
        c["not_after"] = datetime.datetime(2051, 1, 1)
    elif how == "pre1950":
        c["not_before"] = datetime.datetime(1949, 12, 31)
    else:
        c["not_after"] = NOW + datetime.timedelta(seconds=rng.choice([-5, 120]))
    return f"{who} dates {how}"


def m_basic_constraints(chain, rng):
    who = target(rng, chain)
    c = chain["certs"][who]
    crit, (ca, pathlen) = c["ext"]["bc"]
    how = rng.choice(["remove", "flip", "pathlen0", "pathlen1", "noncritical", "critical"])
    if how == "remove":
        del c["ext"]["bc"]
    elif how == "flip":
        c["ext"]["bc"] = (crit, (not ca, None))
    elif how.startswith("pathlen"):
        c["ext"]["bc"] = (crit, (True, int(how[-1])))
    else:
        c["ext"]["bc"] = (how == "critical", (ca, pathlen))
    return f"{who} basicConstraints {how}"


KEY_USAGES = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
              "key_agreement", "key_cert_sign", "crl_sign"]


def m_key_usage(chain, rng):
    who = target(rng, chain)
    c = chain["certs"][who]
    how = rng.choice(["remove", "noncritical", "one", "drop"])
    if how == "remove":
        c["ext"].pop("ku", None)
        return f"{who} keyUsage removed"
    crit, usages = c["ext"]["ku"]
    if how == "noncritical":
        c["ext"]["ku"] = (False, usages)
        return f"{who} keyUsage noncritical"
    if how == "one":
        u = rng.choice(KEY_USAGES)
        c["ext"]["ku"] = (crit, {u})
        return f"{who} keyUsage only {u}"
    u = rng.choice(sorted(usages))
    c["ext"]["ku"] = (crit, usages - {u})
    return f"{who} keyUsage without {u}"


EKUS = {"serverAuth": ExtendedKeyUsageOID.SERVER_AUTH, "clientAuth": ExtendedKeyUsageOID.CLIENT_AUTH,
        "codeSigning": ExtendedKeyUsageOID.CODE_SIGNING,
        "emailProtection": ExtendedKeyUsageOID.EMAIL_PROTECTION,
        "any": x509.ObjectIdentifier("2.5.29.37.0")}


def m_ext_key_usage(chain, rng):
    who = target(rng, chain, ("leaf", "leaf", "issuing"))
    c = chain["certs"][who]
    how = rng.choice(["remove", "clientAuth", "codeSigning", "emailProtection", "any",
                      "serverAuth+clientAuth", "critical"])
    if how == "remove":
        c["ext"].pop("eku", None)
    elif how == "critical":
        c["ext"]["eku"] = (True, [EKUS["serverAuth"]])
    else:
        c["ext"]["eku"] = (False, [EKUS[n] for n in how.split("+")])
    return f"{who} extKeyUsage {how}"


def m_unknown_extension(chain, rng):
    who = target(rng, chain)
    critical = rng.random() < 0.7
    chain["certs"][who]["ext"]["unknown"] = (critical, f"1.3.6.1.4.1.55555.{rng.randint(1, 9)}")
    return f"{who} unknown extension {'critical' if critical else 'noncritical'}"


STRING_TYPES = ["UTF8String", "PrintableString", "IA5String", "T61String", "BMPString"]


def m_names(chain, rng):
    how = rng.choice(["issuer-type", "subject-type", "issuer-case", "extra-rdn", "empty-leaf",
                      "issuer-other"])
    leaf, issuing = chain["certs"]["leaf"], chain["certs"]["issuing"]
    if how == "issuer-type":
        t = rng.choice(STRING_TYPES)
        leaf["issuer"] = [(NameOID.COMMON_NAME, NAMES["issuing"], t)]
        return f"leaf issuer as {t}"
    if how == "subject-type":
        t = rng.choice(STRING_TYPES)
        issuing["subject"] = [(NameOID.COMMON_NAME, NAMES["issuing"], t)]
        return f"issuing subject as {t}"
    if how == "issuer-case":
        leaf["issuer"] = [(NameOID.COMMON_NAME, NAMES["issuing"].upper(), None)]
        return "leaf issuer in upper case"
    if how == "extra-rdn":
        issuing["subject"] = [(NameOID.ORGANIZATION_NAME, "Diff", None)] + issuing["subject"]
        return "issuing subject with O=Diff (leaf issuer without)"
    if how == "empty-leaf":
        leaf["subject"] = []
        # The other mutation of a case may have taken the SAN away: an empty subject needs one.
        names = leaf["ext"].get("san", (False, [("ip", "127.0.0.1"), ("dns", "localhost")]))[1]
        leaf["ext"]["san"] = (True, names)
        return "leaf subject empty, SAN critical"
    leaf["issuer"] = [(NameOID.COMMON_NAME, NAMES["other"], None)]
    return "leaf issuer names another CA"


def m_san(chain, rng):
    leaf = chain["certs"]["leaf"]
    how = rng.choice(["remove", "dns-only", "ip-other", "wildcard", "uri", "email", "ip-only",
                      "remove-cn-other"])
    entries = {"dns-only": [("dns", "localhost")], "ip-other": [("ip", "127.0.0.2")],
               "wildcard": [("dns", "*.0.0.1")], "uri": [("uri", "ldaps://127.0.0.1/")],
               "email": [("email", "ldap@127.0.0.1")], "ip-only": [("ip", "127.0.0.1")]}
    if how == "remove":
        del leaf["ext"]["san"]
    elif how == "remove-cn-other":
        del leaf["ext"]["san"]
        leaf["subject"] = [(NameOID.COMMON_NAME, "ldap.example.test", None)]
    else:
        leaf["ext"]["san"] = (False, entries[how])
    return f"leaf subjectAltName {how}"


def m_key_ids(chain, rng):
    who = target(rng, chain, ("leaf", "issuing"))
    c = chain["certs"][who]
    how = rng.choice(["aki-random", "aki-none", "aki-issuer-serial", "ski-none-signer"])
    if how == "aki-random":
        c["ext"]["aki"] = (False, "random")
    elif how == "aki-none":
        c["ext"].pop("aki", None)
    elif how == "aki-issuer-serial":
        c["ext"]["aki"] = (False, "issuer_serial")
    else:
        chain["certs"][c["signer"]]["ext"].pop("ski", None)
        return f"{c['signer']} without subjectKeyIdentifier"
    return f"{who} authorityKeyIdentifier {how}"


def m_signature(chain, rng):
    who = target(rng, chain)
    c = chain["certs"][who]
    how = rng.choice(["sha1", "sha384", "sha512", "md5", "spoil", "outer-other"])
    if how == "spoil":
        c["spoil"] = True
    elif how == "outer-other":
        c["outer_hash"] = "sha384"
    else:
        c["hash"] = how
    return f"{who} signature {how}"


KEYS = [("rsa", 1024), ("rsa", 2048), ("rsa", 3072), ("rsa", 4096), ("ec", "secp256r1"),
        ("ec", "secp384r1"), ("ec", "secp521r1"), ("ec", "secp256k1"),
        ("ec", "brainpoolP256r1"), ("ec", "brainpoolP384r1"), ("ed25519", None),
        ("ed448", None), ("dsa", 2048)]


def m_key(chain, rng):
    who = target(rng, chain)
    key = rng.choice(KEYS)
    chain["certs"][who]["key"] = key
    return f"{who} key {key[0]}{'' if key[1] is None else ' ' + str(key[1])}"


def m_version(chain, rng):
    who = target(rng, chain)
    v = rng.choice([0, 1])
    chain["certs"][who]["version"] = v
    return f"{who} version v{v + 1}"


def intermediates(chain, count):
    """count CAs between the issuing CA and the root."""
    certs, above = chain["certs"], "root"
    for i in range(count):
        name = f"mid{i}"
        c = dict(certs["issuing"], name=name, signer=above, ext=dict(certs["issuing"]["ext"]),
                 subject=[(NameOID.COMMON_NAME, f"Diff Mid CA {i}", None)])
        certs[name], above = c, name
        NAMES.setdefault(name, f"Diff Mid CA {i}")
    certs["issuing"]["signer"] = above
    return [f"mid{i}" for i in reversed(range(count))]


def m_shape(chain, rng):
    how = rng.choice(["leaf-only", "with-root", "reordered", "duplicated", "extra-ca",
                      "long", "loop", "issuing-first"])
    if how == "leaf-only":
        chain["sent"] = ["leaf"]
    elif how == "with-root":
        chain["sent"] = ["leaf", "issuing", "root"]
    elif how == "reordered":
        mids = intermediates(chain, 2)
        chain["sent"] = ["leaf"] + list(reversed(mids)) + ["issuing"]
        return "chain of 2 intermediates sent in reverse order"
    elif how == "duplicated":
        chain["sent"] = ["leaf", "issuing", "issuing"]
    elif how == "extra-ca":
        chain["sent"] = ["leaf", "issuing", "other"]
    elif how == "issuing-first":
        chain["sent"] = ["leaf", "root", "issuing"]
    elif how == "loop":
        # the issuing CA signed by a copy of the root that the issuing CA signed
        certs = chain["certs"]
        certs["root2"] = dict(certs["root"], name="root2", signer="issuing")
        NAMES["root2"] = NAMES["root"]
        chain["sent"] = ["leaf", "issuing", "root2"]
    else:
        n = rng.choice([7, 14, 15, 16, 17, 20])
        mids = intermediates(chain, n)
        chain["sent"] = ["leaf", "issuing"] + mids
        return f"chain of {n + 3} certificates"
    return f"chain {how}"


def m_trust(chain, rng):
    how = rng.choice(["bundle", "dir", "dir-unhashed", "der", "pkcs7", "pkcs7-der", "none",
                      "issuing-only", "leaf-only", "other", "empty"])
    names = {"bundle": ["root", "issuing"], "issuing-only": ["issuing"], "leaf-only": ["leaf"],
             "other": ["other"], "empty": []}.get(how, ["root"])
    # a PEM file of other CAs, or the root in another form
    chain["trust"] = ("pem" if how in ("bundle", "issuing-only", "leaf-only", "other", "empty")
                      else how, names)
    return f"trusted CAs {how}"


def m_host(chain, rng):
    chain["host"] = "localhost"
    return "URI host localhost"


MUTATIONS = [("dates", m_dates), ("basicConstraints", m_basic_constraints),
             ("keyUsage", m_key_usage), ("extKeyUsage", m_ext_key_usage),
             ("unknownExtension", m_unknown_extension), ("names", m_names), ("san", m_san),
             ("keyIds", m_key_ids), ("signature", m_signature), ("key", m_key),
             ("version", m_version), ("shape", m_shape), ("trust", m_trust), ("host", m_host)]


def draw(rng):
    """A mutated chain and what was done to it."""
    chain = seed(rng.choice(["rsa", "ec"]))
    count = 1 if rng.random() < 0.7 else 2
    done = [f(chain, rng) for _, f in rng.sample(MUTATIONS, count)]
    return chain, f"{chain['kind']}: " + "; ".join(done)
