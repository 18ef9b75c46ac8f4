"""The layer check of tools/layers.py on small graphs: cycles found, upward arrows named."""

import importlib.util
from pathlib import Path

import pytest

_spec = importlib.util.spec_from_file_location("layers", Path(__file__).parents[2] / "tools" / "layers.py")
layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(layers)


@pytest.mark.parametrize("graph, cycles, upward", [
    # the engine as it was: stream and recording including each other
    ({"engine/stream": {"engine/recording"}, "engine/recording": {"engine/stream"}},
     [["engine/recording", "engine/stream"]], [("engine/stream", "engine/recording")]),
    # the same layers the right way up, through the sources
    ({"engine/recording": {"engine/stream", "engine/source"}, "engine/stream": {"engine/source"}, "engine/source": set()},
     [], []),
    # a cycle around three modules of one layer
    ({"korvane_tools.a": {"korvane_tools.b"}, "korvane_tools.b": {"korvane_tools.c"},
      "korvane_tools.c": {"korvane_tools.a"}}, [["korvane_tools.a", "korvane_tools.b", "korvane_tools.c"]], []),
    # a library module taking its text from the command line
    ({"korvane_tools.batch_child": {"korvane_tools.commands"}, "korvane_tools.commands": set()},
     [], [("korvane_tools.batch_child", "korvane_tools.commands")]),
    # the driver reaching up into the engine
    ({"korvane/driver/driver": {"engine/recording"}, "engine/recording": set()},
     [], [("korvane/driver/driver", "engine/recording")]),
])
def test_cycles_and_upward_arrows_are_found(graph, cycles, upward):
    assert layers.cycles(graph) == cycles
    assert layers.upward_arrows(graph) == upward


def test_imports_inside_functions_and_relative_ones_are_arrows():
    graph = layers.python_graph()
    assert "korvane_tools.run" in graph["korvane_tools.commands.analyze"]      # inside a function, two dots
    assert "korvane_tools.summary_lines" in graph["korvane_tools.batch_child"]
    assert "korvane_tools.commands" not in graph["korvane_tools.commands.analyze"]  # its own package
