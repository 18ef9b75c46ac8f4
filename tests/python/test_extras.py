"""Optional libraries: a command that needs a missing one says so in one line and exits with 1."""

import importlib.metadata
import sys

import pytest

from korvane_tools.commands import main
from korvane_tools.extras import EXTRAS, MissingExtra, require


@pytest.mark.parametrize("hidden", ["dask", "distributed"])
def test_batch_without_its_extra_prints_the_install_command(monkeypatch, capsys, tmp_path, hidden):
    monkeypatch.setitem(sys.modules, hidden, None)
    status = main(["batch", str(tmp_path), "--out", str(tmp_path / "study")])
    out, err = capsys.readouterr()
    assert status == 1
    assert out == ""
    assert err == (f'korvane: error: korvane batch needs {hidden}, which is not installed: '
                   f'pip install "korvane[batch]"\n')
    assert not (tmp_path / "study").exists()


def test_require_returns_the_module_and_raises_an_import_error_naming_the_extra(monkeypatch):
    assert require("pandas", "events_dataframe") is sys.modules["pandas"]
    monkeypatch.setitem(sys.modules, "pynwb", None)
    with pytest.raises(ImportError) as caught:
        require("nwb", "korvane export-nwb")
    assert isinstance(caught.value, MissingExtra)
    assert caught.value.name == "pynwb"
    assert str(caught.value) == ('korvane export-nwb needs pynwb, which is not installed: '
                                 'pip install "korvane[nwb]"')


def test_every_extra_named_in_a_message_is_one_the_package_provides():
    provided = set(importlib.metadata.metadata("korvane").get_all("Provides-Extra") or [])
    assert set(EXTRAS) <= provided, f"pyproject.toml lacks extras {sorted(set(EXTRAS) - provided)}"
