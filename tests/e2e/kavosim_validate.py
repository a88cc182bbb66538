"""Reads what kavosim writes with tools made for it, for the kavosim tests.

  kavosim_validate.py json SCHEMA FILE...   each JSON document against the schema
                                            (python3-jsonschema); silent when valid
  kavosim_validate.py junit FILE            the JUnit XML file through junitparser:
                                            one line per test case,
                                            "<classname>|<name>|<pass or failure message>"

Exits 1 with the reasons on standard error when a file does not validate.
"""
import json
import sys

import jsonschema
import junitparser


# The document kinds of the schema's "oneOf", by the prefix of their "schema" key.
KINDS = {"kavosim-report": "report", "kavosim-check": "check", "kavosim-info": "info",
         "kavosim-faults": "faults", "kavosim-error": "error"}


def check_json(schema_path, paths):
    with open(schema_path, encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    failed = False
    for path in paths:
        with open(path, encoding="utf-8") as document:
            instance = json.load(document)
        name = instance.get("schema", "") if isinstance(instance, dict) else ""
        kind = KINDS.get(str(name).split("/")[0])
        if kind is None:
            print(f"{path}: no known \"schema\" key", file=sys.stderr)
            failed = True
            continue
        # The one alternative the document names, so that its own errors are shown.
        narrowed = dict(schema, oneOf=[{"$ref": f"#/$defs/{kind}"}])
        for error in validator_class(narrowed).iter_errors(instance):
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{path}: {where}: {error.message}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


def show_junit(path):
    xml = junitparser.JUnitXml.fromfile(path)
    suites = [xml] if isinstance(xml, junitparser.TestSuite) else list(xml)
    for suite in suites:
        for case in suite:
            failures = [r for r in case.result if isinstance(r, (junitparser.Failure, junitparser.Error))]
            outcome = failures[0].message if failures else "pass"
            print(f"{case.classname}|{case.name}|{outcome}")
    return 0


def main(argv):
    if len(argv) >= 4 and argv[1] == "json":
        return check_json(argv[2], argv[3:])
    if len(argv) == 3 and argv[1] == "junit":
        return show_junit(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
