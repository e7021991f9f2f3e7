"""The table of known hard cases (cases.py), each in a child process of its own."""
import pytest

import cases
import expect
import harness


@pytest.mark.parametrize("case", cases.CASES, ids=[c.id for c in cases.CASES])
def test_case(case):
    outcome = harness.run(case.code, case.inputs, timeout=case.timeout, kind="table")
    want = case.expect(outcome) if callable(case.expect) else case.expect
    expect.check(outcome, want)
