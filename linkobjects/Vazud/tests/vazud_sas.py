#!/usr/bin/python3
"""Vazud SAS texts computed from their definition, to hold the extension's against.

usage: vazud_sas.py PROTOCOL ACCOUNT KEY_BASE64 SUFFIX CASE...
CASE: endpoint | account-url|PATH|SECONDS|PERMS | account-query|SECONDS|PERMS
      | service-url|PATH|SECONDS|PERMS
Prints one result per case and line. The expiry is the clock's time plus the seconds, UTC.
"""
import base64
import hashlib
import hmac
import sys
import time
import urllib.parse

VERSION = "2016-05-31"


def expiry(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(time.time()) + int(seconds)))


def signature(key, text):
    mac = hmac.new(base64.b64decode(key), text.encode("utf-8"), hashlib.sha256).digest()
    return urllib.parse.quote(base64.b64encode(mac).decode("ascii"), safe="")


def blob_url(protocol, account, suffix, path):
    return "%s://%s.blob.%s/%s" % (protocol, account, suffix,
                                  urllib.parse.quote(path.lstrip("/"), safe="/-._~"))


def main():
    protocol, account, key, suffix = sys.argv[1:5]
    for case in sys.argv[5:]:
        kind, *fields = case.split("|")
        if kind == "endpoint":
            print("%s://%s.blob.%s" % (protocol, account, suffix))
            continue
        path = fields[0] if kind != "account-query" else None
        seconds, perms = fields[-2:]
        se = expiry(seconds)
        if kind == "service-url":
            resource = "/blob/%s/%s" % (account, path.lstrip("/"))
            text = "\n".join([perms, "", se, resource, "", "", protocol, VERSION, "", "", "", "", ""])
            query = "?sv=%s&sr=b&sp=%s&se=%s&spr=%s&sig=%s" % (
                VERSION, perms, se.replace(":", "%3A"), protocol, signature(key, text))
        else:
            text = "\n".join([account, perms, "b", "o", "", se, "", protocol, VERSION, ""])
            query = "?sv=%s&ss=b&srt=o&sp=%s&se=%s&spr=%s&sig=%s" % (
                VERSION, perms, se.replace(":", "%3A"), protocol, signature(key, text))
        print((blob_url(protocol, account, suffix, path) if path is not None else "") + query)


main()
