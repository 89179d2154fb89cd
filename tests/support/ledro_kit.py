"""What the process tests (tests/*.py) share with the C++ test kit: the soft
terminal's device record, built as SoftTerm::Record builds it."""


def record(pos_id, trace, batch):
    """The 28-byte identity record as upper-case hex: terminal id (8), trace
    (6), batch (6) and the check value, byte i % 8 the exclusive-or of the
    body bytes i."""
    body = (pos_id + trace + batch).encode()
    check = bytearray(8)
    for i, b in enumerate(body):
        check[i % 8] ^= b
    return (body + bytes(check)).hex().upper()
