"""A loopback SMTP server for the mail tests, built on aiosmtpd.

  smtpd.py --spool DIR [--mode plain|tls|starttls] [--cert PEM --key PEM]
           [--user NAME --password TEXT] [--smtputf8]
           [--reject-rcpt ADDRESS] [--drop-after-data [TEXT]]

Listens on 127.0.0.1 on a free port and prints "ready PORT". Mode "tls"
speaks TLS from the first byte; mode "starttls" offers STARTTLS and refuses
mail before it. With --user, AUTH PLAIN is required and must carry that
user and password. Every message accepted is written to the spool as N.eml
(the data as received, dots unstuffed) and N.json (sender, recipients and
MAIL FROM parameters), each in place before the server answers the data.
--reject-rcpt refuses that recipient with 550; --drop-after-data keeps the
message, then closes the connection instead of answering the data (with
TEXT, only for a message that holds it).
"""
import argparse
import asyncio
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


class Spool:
    def __init__(self, folder, reject_rcpt=None, drop=None):
        self.folder = folder
        self.count = 0
        self.reject_rcpt = reject_rcpt
        self.drop = drop

    def _put(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.rename(path + ".part", path)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == self.reject_rcpt:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        self._put("%d.eml" % self.count, envelope.original_content)
        self._put("%d.json" % self.count, json.dumps({
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "options": envelope.mail_options,
        }).encode())
        if self.drop is not None and self.drop.encode() in envelope.original_content:
            server.transport.abort()
        return "250 OK queued"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--spool", required=True)
    p.add_argument("--mode", default="plain", choices=["plain", "tls", "starttls"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--reject-rcpt")
    p.add_argument("--drop-after-data", nargs="?", const="", default=None)
    a = p.parse_args()

    tls = None
    if a.mode != "plain":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.cert, a.key)

    def check(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and auth_data.login == a.user.encode()
              and auth_data.password == a.password.encode())
        # handled=False: the server answers a refusal itself (535).
        return AuthResult(success=ok, handled=False)

    spool = Spool(a.spool, a.reject_rcpt, a.drop_after_data)

    def session():
        return SMTP(
            spool,
            hostname="zek-test",
            enable_SMTPUTF8=a.smtputf8,
            tls_context=tls if a.mode == "starttls" else None,
            require_starttls=a.mode == "starttls",
            authenticator=check if a.user else None,
            auth_required=bool(a.user),
            auth_require_tls=True,
        )

    async def serve():
        server = await asyncio.get_running_loop().create_server(
            session, host="127.0.0.1", port=0, ssl=tls if a.mode == "tls" else None)
        print("ready %d" % server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
