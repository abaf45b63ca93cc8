"""Compares the handler calls a Markreader script recorded with Python's pyexpat over the
same documents. Arguments: the documents (JSON) and the script's output, whose lines
"=> {json}" hold one document each: its name, the calls, the parse results and the error."""
import json
import sys
import xml.parsers.expat as expat

HANDLERS = {
    "StartElementHandler": "startElementHandler",
    "EndElementHandler": "endElementHandler",
    "CharacterDataHandler": "characterDataHandler",
    "ProcessingInstructionHandler": "processingInstructionHandler",
    "CommentHandler": "commentHandler",
    "StartCdataSectionHandler": "startCdataSectionHandler",
    "EndCdataSectionHandler": "endCdataSectionHandler",
    "DefaultHandlerExpand": "defaultHandler",
    "ExternalEntityRefHandler": "externalEntityRefHandler",
    "StartNamespaceDeclHandler": "startNamespaceDeclHandler",
    "EndNamespaceDeclHandler": "endNamespaceDeclHandler",
    "UnparsedEntityDeclHandler": "unparsedEntityDeclHandler",
    "NotationDeclHandler": "notationDeclHandler",
}


def record(doc):
    if "separator" in doc:
        parser = expat.ParserCreate(None, doc["separator"])
    else:
        parser = expat.ParserCreate()
    parser.ordered_attributes = True
    calls = []

    def handler(script_name, result):
        def call(*args):
            calls.append([script_name] + ["" if a is None else a for a in args])
            return result
        return call

    for python_name, script_name in HANDLERS.items():
        setattr(parser, python_name, handler(script_name, 1 if python_name == "ExternalEntityRefHandler" else None))
    results = []
    pieces = doc["pieces"]
    for i, piece in enumerate(pieces):
        try:
            results.append(parser.Parse(piece.encode("utf-8"), i == len(pieces) - 1))
        except expat.ExpatError:
            results.append(0)
            break
    return {"name": doc["name"], "calls": calls, "results": results, "error": parser.ErrorCode,
            "line": parser.ErrorLineNumber, "column": parser.ErrorColumnNumber}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        documents = json.load(f)
    with open(sys.argv[2], encoding="utf-8") as f:
        got = [json.loads(line.split("=> ", 1)[1]) for line in f if line.startswith("=> ")]
    failures = 0
    if len(got) != len(documents):
        print("script recorded %d documents, expected %d" % (len(got), len(documents)))
        return 1
    for doc, script in zip(documents, got):
        expected = record(doc)
        if expected != script:
            failures += 1
            print("%s differs:\n  pyexpat: %s\n  script:  %s" % (doc["name"], json.dumps(expected), json.dumps(script)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
