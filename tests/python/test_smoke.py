import korvane
import tavrel


def test_modules_import():
    assert korvane.__name__ == "korvane"
    assert tavrel.__name__ == "tavrel"
