"""A relay on loopback that holds every chunk, each way, for a fixed delay
before passing it on: a member far away, or one too busy to answer within
a participant's first attempt. With answers_after, requests pass at once,
and so do the member's answers until a request holds those bytes; from
then on each answer is held: a member that does what it is asked, whose
answers come after the participant has stopped waiting for them."""

import queue
import socket
import threading
import time


class SlowLink:
    """Relays connections on self.url to 127.0.0.1:`port`, `delay` seconds
    each way, or as answers_after says (above); close() ends them all."""

    def __init__(self, port, delay, answers_after=None):
        self.target = ("127.0.0.1", port)
        self.delay = delay
        self.answers_after = answers_after
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                member = socket.create_connection(self.target)
            except OSError:
                return
            self.sockets += [client, member]
            if self.answers_after is None:
                self._relay(client, member, lambda data: self.delay)
                self._relay(member, client, lambda data: self.delay)
                continue
            seen = threading.Event()

            def request(data, seen=seen):
                if self.answers_after in data:
                    seen.set()
                return 0.0

            def answer(data, seen=seen):
                return self.delay if seen.is_set() else 0.0

            self._relay(client, member, request)
            self._relay(member, client, answer)

    def _relay(self, source, sink, delay_of):
        held = queue.Queue()

        def read():
            data = b"-"
            while data:
                try:
                    data = source.recv(65536)
                except OSError:
                    data = b""
                held.put((time.monotonic() + delay_of(data), data))

        def write():
            while True:
                due, data = held.get()
                time.sleep(max(0.0, due - time.monotonic()))
                try:
                    if not data:
                        sink.shutdown(socket.SHUT_WR)
                        return
                    sink.sendall(data)
                except OSError:
                    return

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()

    def close(self):
        # shutdown wakes the accept under way; close alone would not.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for s in self.sockets:
            s.close()
