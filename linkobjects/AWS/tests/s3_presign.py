#!/usr/bin/python3
"""Presigned S3 URLs from outside the extension, to hold its URLs against.

usage: s3_presign.py botocore CASE...   botocore's generate_presigned_url, virtual
                                         addressing, the regional endpoint as endpoint_url,
                                         credentials from the AWS_* files of the environment
       s3_presign.py sigv4 ACCESS_KEY SECRET_KEY METHOD BUCKET KEY REGION SECONDS
                                         the query-signing algorithm written out here
CASE: METHOD|BUCKET|KEY|REGION|SECONDS|PROFILE (METHOD GET or PUT)
Prints one URL per line. The time is the clock's.
"""
import datetime
import hashlib
import hmac
import sys
import urllib.parse


def endpoint(region):
    return "s3.amazonaws.com" if region == "us-east-1" else "s3.%s.amazonaws.com" % region


def with_botocore(cases):
    import botocore.config
    import botocore.session

    for case in cases:
        method, bucket, key, region, seconds, profile = case.split("|")
        session = botocore.session.Session(profile=profile)
        client = session.create_client(
            "s3", region_name=region, endpoint_url="https://" + endpoint(region),
            config=botocore.config.Config(signature_version="s3v4", s3={"addressing_style": "virtual"}))
        operation = "get_object" if method == "GET" else "put_object"
        print(client.generate_presigned_url(operation, Params={"Bucket": bucket, "Key": key},
                                            ExpiresIn=int(seconds), HttpMethod=method))


def mac(key, text):
    return hmac.new(key, text.encode("utf-8"), hashlib.sha256).digest()


def with_sigv4(access, secret, method, bucket, key, region, seconds):
    now = datetime.datetime.now(datetime.timezone.utc)
    date, stamp = now.strftime("%Y%m%d"), now.strftime("%Y%m%dT%H%M%SZ")
    scope = "%s/%s/s3/aws4_request" % (date, region)
    host = "%s.%s" % (bucket, endpoint(region))
    path = "/" + urllib.parse.quote(key, safe="/~")
    query = sorted({
        "X-Amz-Algorithm": "AWS4-HMAC-SHA256",
        "X-Amz-Credential": "%s/%s" % (access, scope),
        "X-Amz-Date": stamp,
        "X-Amz-Expires": seconds,
        "X-Amz-SignedHeaders": "host",
    }.items())
    canonical_query = "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~"))
                               for k, v in query)
    canonical = "\n".join([method, path, canonical_query, "host:" + host, "", "host", "UNSIGNED-PAYLOAD"])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    signing = ("AWS4" + secret).encode("utf-8")
    for part in (date, region, "s3", "aws4_request"):
        signing = mac(signing, part)
    signature = hmac.new(signing, to_sign.encode(), hashlib.sha256).hexdigest()
    print("https://%s%s?%s&X-Amz-Signature=%s" % (host, path, canonical_query, signature))


if sys.argv[1] == "botocore":
    with_botocore(sys.argv[2:])
else:
    with_sigv4(*sys.argv[2:])
