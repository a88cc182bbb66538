#!/usr/bin/env python3
"""Second implementation of the key vault's derivations and secret box.

The vault tests compare the program against this: BLAKE2b from hashlib and a
plain Python XSalsa20-Poly1305, written from the published algorithms, so that
no code is shared with the library the program uses.

Input lines in the file named by the first argument, values hex-encoded:
  serial_file HEX      content of /proc/sys/kernel/kavo_serial
  netif_num HEX        content of /proc/sys/kernel/kavo_internal_netif_num
  mac_file HEX         content of /proc/sys/kernel/kavo_mac_addresses
  cpuinfo HEX          content of /proc/cpuinfo
  cpuid_1 N            register EAX of cpuid leaf 1 (hex number)
  cpuid_brand N,...    EAX EBX ECX EDX of leaves 0x80000002..4 (12 hex numbers)
  seal KEY NONCE HEX   KEY and NONCE: hex, or "legacy"/"new"/"nonce"
  open KEY NONCE HEX
  digest NAME LENGTH   NAME: serial, mac or cpu
Output lines: legacy_key, new_key, nonce, then one line per seal, open and
digest request, in order; "-" where the value cannot be had.
"""
import hashlib
import hmac
import re
import struct
import sys

MASK = 0xFFFFFFFF


def blake2b(data, size):
    return hashlib.blake2b(data, digest_size=size).digest()


# --- device inputs -----------------------------------------------------------

def serial_text(inputs):
    text = inputs["serial_file"][:35]
    if text.endswith(b"\n"):
        text = text[:-1]
    return text


def lines_of(data):
    return re.findall(rb"[^\n]*\n|[^\n]+$", data)


def mac_bytes(inputs):
    match = re.match(rb"\s*(\d+)", inputs["netif_num"])
    count = int(match.group(1)) if match else 0
    if not 1 <= count <= 65535:
        return None
    lines = lines_of(inputs["mac_file"])
    if len(lines) < count:
        return None
    macs = b""
    for line in lines[:count]:
        if len(line) != 13 or not re.fullmatch(rb"[0-9A-Fa-f]{12}", line[:12]):
            return None
        macs += bytes.fromhex(line[:12].decode())
    return macs


def legacy_cpu_text(inputs):
    return b"".join(line for line in lines_of(inputs["cpuinfo"])
                    if b"cpu MHz\t\t:" not in line and b"bogomips\t:" not in line)


def new_cpu_text(inputs):
    signature = struct.pack("<I", inputs["cpuid_1"])
    brand = b"".join(struct.pack("<I", reg) for reg in inputs["cpuid_brand"])
    return signature + brand.split(b"\0", 1)[0]


def digest(name, inputs, size):
    if not 16 <= size <= 64:
        return None
    data = {"serial": lambda: serial_text(inputs),
            "mac": lambda: mac_bytes(inputs),
            "cpu": lambda: new_cpu_text(inputs)}[name]()
    return None if data is None else blake2b(data, size)


def key(inputs, cpu_digest):
    macs = mac_bytes(inputs)
    if macs is None:
        return None
    return blake2b(blake2b(serial_text(inputs), 16) + blake2b(macs, 16) + cpu_digest, 32)


# --- XSalsa20-Poly1305 ---------------------------------------------------------

def rotl(value, count):
    return ((value << count) & MASK) | (value >> (32 - count))


def quarter_round(x, a, b, c, d):
    x[b] ^= rotl((x[a] + x[d]) & MASK, 7)
    x[c] ^= rotl((x[b] + x[a]) & MASK, 9)
    x[d] ^= rotl((x[c] + x[b]) & MASK, 13)
    x[a] ^= rotl((x[d] + x[c]) & MASK, 18)


def double_rounds(x):
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (5, 9, 13, 1), (10, 14, 2, 6), (15, 3, 7, 11),
                           (0, 1, 2, 3), (5, 6, 7, 4), (10, 11, 8, 9), (15, 12, 13, 14)):
            quarter_round(x, a, b, c, d)


def initial_state(key32, input16):
    c = struct.unpack("<4I", b"expand 32-byte k")
    k = struct.unpack("<8I", key32)
    n = struct.unpack("<4I", input16)
    return [c[0], k[0], k[1], k[2], k[3], c[1], n[0], n[1],
            n[2], n[3], c[2], k[4], k[5], k[6], k[7], c[3]]


def salsa20_block(key32, nonce8, counter):
    start = initial_state(key32, nonce8 + struct.pack("<Q", counter))
    x = list(start)
    double_rounds(x)
    return struct.pack("<16I", *[(a + b) & MASK for a, b in zip(x, start)])


def hsalsa20(key32, input16):
    x = initial_state(key32, input16)
    double_rounds(x)
    return struct.pack("<8I", *[x[i] for i in (0, 5, 10, 15, 6, 7, 8, 9)])


def xsalsa20_stream(key32, nonce24, length):
    subkey = hsalsa20(key32, nonce24[:16])
    stream = b""
    counter = 0
    while len(stream) < length:
        stream += salsa20_block(subkey, nonce24[16:], counter)
        counter += 1
    return stream[:length]


def poly1305(key32, message):
    r = int.from_bytes(key32[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key32[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(message), 16):
        acc = (acc + int.from_bytes(message[i:i + 16] + b"\1", "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def seal(key32, nonce24, plain):
    stream = xsalsa20_stream(key32, nonce24, 32 + len(plain))
    cipher = bytes(a ^ b for a, b in zip(plain, stream[32:]))
    return poly1305(stream[:32], cipher) + cipher


def open_box(key32, nonce24, box):
    tag, cipher = box[:16], box[16:]
    stream = xsalsa20_stream(key32, nonce24, 32 + len(cipher))
    if not hmac.compare_digest(poly1305(stream[:32], cipher), tag):
        return None
    return bytes(a ^ b for a, b in zip(cipher, stream[32:]))


def self_test():
    # RFC 8439, section 2.5.2.
    tag = poly1305(bytes.fromhex("85d6be7857556d337f4452fe42d506a8"
                                 "0103808afb0db2fd4abff6af4149f51b"),
                   b"Cryptographic Forum Research Group")
    assert tag.hex() == "a8061dc1305136c6c22b8baf0c0127a9", "poly1305"


# --- requests ----------------------------------------------------------------

def hex_or_dash(value):
    return "-" if value is None else value.hex()


def main():
    self_test()
    inputs = {}
    requests = []
    with open(sys.argv[1], "r") as request:
        text = request.read()
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        if name in ("serial_file", "netif_num", "mac_file", "cpuinfo"):
            inputs[name] = bytes.fromhex(value)
        elif name == "cpuid_1":
            inputs[name] = int(value, 16)
        elif name == "cpuid_brand":
            inputs[name] = [int(v, 16) for v in value.split(",")]
        elif name:
            requests.append((name, value.split(" ")))

    legacy_key = key(inputs, blake2b(legacy_cpu_text(inputs), 16))
    new_key = key(inputs, blake2b(new_cpu_text(inputs), 16))
    nonce = blake2b(serial_text(inputs), 24)
    named = {"legacy": legacy_key, "new": new_key, "nonce": nonce}
    print("legacy_key", hex_or_dash(legacy_key))
    print("new_key", hex_or_dash(new_key))
    print("nonce", hex_or_dash(nonce))
    for name, args in requests:
        if name == "digest":
            print(name, hex_or_dash(digest(args[0], inputs, int(args[1]))))
            continue
        key32, nonce24, data = [named[a] if a in named else bytes.fromhex(a) for a in args]
        print(name, hex_or_dash((seal if name == "seal" else open_box)(key32, nonce24, data)))


main()
