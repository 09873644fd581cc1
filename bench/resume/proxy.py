#!/usr/bin/env python3
"""A TCP relay on loopback that counts what clients send through it and can
cut every connection once that count reaches a given number of bytes.

  proxy.py TARGET_PORT CUT_BYTES COUNT_FILE

Prints the port it listens on. CUT_BYTES 0 never cuts. Once it has cut, new
connections are closed at once (a run that was cut stays cut). On SIGTERM
it writes the bytes counted to COUNT_FILE and exits."""
import signal
import socket
import struct
import sys
import threading

target = int(sys.argv[1])
cut_at = int(sys.argv[2])
count_file = sys.argv[3]
lock = threading.Lock()
sent = [0]
cut = threading.Event()
open_socks = set()


def hard_close(s):
    # A reset, as a cut cable or a killed peer leaves it.
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        s.close()
    except OSError:
        pass


def cut_all():
    cut.set()
    with lock:
        socks = list(open_socks)
    for s in socks:
        hard_close(s)


def pump(src, dst, counted):
    try:
        while True:
            data = src.recv(1 << 16)
            if not data:
                break
            if counted:
                with lock:
                    room = cut_at - sent[0] if cut_at > 0 else len(data)
                    take = max(0, min(len(data), room))
                    sent[0] += take
                if take < len(data):
                    if take:
                        dst.sendall(data[:take])
                    cut_all()
                    return
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client):
    if cut.is_set():
        hard_close(client)
        return
    try:
        upstream = socket.create_connection(("127.0.0.1", target))
    except OSError:
        hard_close(client)
        return
    with lock:
        open_socks.update((client, upstream))
    a = threading.Thread(target=pump, args=(client, upstream, True), daemon=True)
    b = threading.Thread(target=pump, args=(upstream, client, False), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    with lock:
        open_socks.discard(client)
        open_socks.discard(upstream)
    for s in (client, upstream):
        try:
            s.close()
        except OSError:
            pass


def finish(*_):
    with open(count_file, "w") as f:
        f.write(f"{sent[0]}\n")
    sys.exit(0)


signal.signal(signal.SIGTERM, finish)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
