import velmar


def pytest_report_header(config):
    # Which copy is under test: the build tree's or an installed one.
    return f"velmar {velmar.__version__} from {velmar.__file__}"
