"""The hostile-input suite: settings of the generated cases and the closing summary."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from hypothesis import HealthCheck, settings  # noqa: E402

# KOVENDA_HOSTILE_EXAMPLES: generated examples per property. Every run draws new examples, unless
# pytest is given --hypothesis-seed (scripts/robust.sh passes KOVENDA_HOSTILE_SEED there).
settings.register_profile(
    "hostile",
    max_examples=int(os.environ.get("KOVENDA_HOSTILE_EXAMPLES", "100")),
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    print_blob=True,
)
settings.load_profile("hostile")


def pytest_terminal_summary(terminalreporter):
    s = harness.STATS
    line = (f"hostile: {s['table']} table cases and {s['generated']} generated cases ran in child processes "
            f"(and {s['selfcheck']} self-checks of the harness); "
            f"crashes {s['crashes']}, hangs {s['hangs']}, cases with sanitizer reports {s['sanitizer']} "
            f"(leaks of the interpreter or numpy, not the module's: {s['foreign_leaks']})")
    terminalreporter.write_line(line)
    path = os.environ.get("KOVENDA_HOSTILE_SUMMARY")
    if path:
        with open(path, "w") as f:
            f.write(line + "\n")
