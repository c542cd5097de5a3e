#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for the tests (aiosmtpd).

Usage: smtp_server.py PORT MAILDIR MODE [CERT KEY]
  PORT      0: one the kernel picks
  starttls  STARTTLS offered and required before AUTH and MAIL
  plain     no STARTTLS at all; AUTH offered in the clear
Logs "port <n>" (the port bound) and "ready", then one line per AUTH ("auth <mechanism> tls=<0|1> <login>")
(a password of "wrong" is refused) and per message ("message <recipient>"). Each message is written whole to
MAILDIR/<n>.eml, its envelope recipients on the first line.
"""
import asyncio
import itertools
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def say(line):
    print(line, flush=True)


class Handler:
    def __init__(self, maildir):
        self.maildir = maildir
        self.numbers = itertools.count(1)

    async def handle_DATA(self, server, session, envelope):
        number = next(self.numbers)
        with open(f"{self.maildir}/{number}.eml", "wb") as out:
            out.write((",".join(envelope.rcpt_tos) + "\n").encode())
            out.write(envelope.original_content)
        say("message " + ",".join(envelope.rcpt_tos))
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode(errors="replace") if hasattr(auth_data, "login") else "?"
    password = auth_data.password if hasattr(auth_data, "password") else b""
    say(f"auth {mechanism} tls={1 if session.ssl else 0} {login}")
    return AuthResult(success=password != b"wrong", handled=False)


async def serve(port, maildir, options):
    handler = Handler(maildir)
    # Served here rather than by aiosmtpd's Controller, which cannot name
    # the port the kernel picked.
    server = await asyncio.get_running_loop().create_server(lambda: SMTP(handler, **options), host="127.0.0.1",
                                                             port=port)
    say(f"port {server.sockets[0].getsockname()[1]}")
    say("ready")
    await asyncio.Event().wait()


def main():
    port, maildir, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    options = dict(authenticator=authenticator)
    if mode == "starttls":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        options.update(tls_context=context, require_starttls=True, auth_require_tls=True)
    else:
        options.update(auth_require_tls=False)
    asyncio.run(serve(port, maildir, options))


main()
