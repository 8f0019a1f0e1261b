#!/usr/bin/python3
"""Parses every .eml file of a directory with Python's email package, taking the text and
HTML bodies and every attachment's decoded contents, and prints messages per second."""
import email
import email.policy
import pathlib
import sys
import time


def parse(raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    for name in ("from", "to", "cc", "subject", "date"):
        str(message.get(name, ""))
    for kind in ("plain", "html"):
        body = message.get_body(preferencelist=(kind,))
        if body is not None:
            body.get_content()
    for attachment in message.iter_attachments():
        attachment.get_content()


def main():
    corpus = [path.read_bytes() for path in sorted(pathlib.Path(sys.argv[1]).glob("*.eml"))]
    parsed = 0
    start = time.perf_counter()
    while True:
        for raw in corpus:
            parse(raw)
        parsed += len(corpus)
        elapsed = time.perf_counter() - start
        if elapsed >= 2.0:
            break
    print(f"{parsed / elapsed:.1f}")


if __name__ == "__main__":
    main()
