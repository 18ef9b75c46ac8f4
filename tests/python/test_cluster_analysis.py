"""One recording split by channel groups over a local Dask cluster speaking TLS: the very results of one machine."""

import json

import pytest

from korvane_tools import commands
from korvane_tools.cluster_analysis import analyze_on_cluster, channel_groups
from korvane_tools.engine import Recording
from korvane_tools.run import analyze_recording
from korvane_tools.synth import make_recording

distributed = pytest.importorskip("distributed")

CHANNELS = 11  # shared unevenly by the groups


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("cluster") / "planted.h5"
    make_recording(path, CHANNELS, 1000.0, 200.0, seed=21)
    return path


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """Three worker processes and their scheduler, TLS only, with credentials made for the run and
    written to files as a cluster's administrator hands them out."""
    from distributed import Client, LocalCluster
    from distributed.security import Security

    security = Security.temporary()
    folder = tmp_path_factory.mktemp("tls")
    files = {}
    for name, text in (("ca", security.tls_ca_file), ("cert", security.tls_client_cert),
                       ("key", security.tls_client_key)):
        files[name] = folder / f"{name}.pem"
        files[name].write_text(text)
        files[name].chmod(0o600)
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", security=security) as local, \
            Client(local, security=security) as client:
        assert local.scheduler_address.startswith("tls://")
        yield client, local.scheduler_address, files


@pytest.mark.parametrize("channels, parts, sizes", [(11, 3, [4, 4, 3]), (2, 5, [1, 1]), (6, 1, [6]), (0, 4, [])])
def test_channel_groups_cover_the_table_in_order(channels, parts, sizes):
    groups = channel_groups(channels, parts)
    assert [len(g) for g in groups] == sizes
    assert [c for g in groups for c in g] == list(range(channels))


@pytest.mark.parametrize("groups", [None, 4, CHANNELS])
def test_results_and_means_are_those_of_one_machine(recording, cluster, groups):
    client, _, _ = cluster
    with Recording(recording) as rec:
        expected = rec.analyze(max_memory=1 << 30, alternative=True)
        means = rec.means()
    results, got = analyze_on_cluster(recording, client, groups=groups, max_memory=1 << 30, alternative=True)
    assert results == expected
    assert got.tobytes() == means.tobytes()
    assert sum(len(r.SzTimes) + len(r.DischargeTimes) for r in results) > 0, "the recording must hold events"


def test_analyze_on_a_cluster_writes_the_files_of_one_machine(recording, cluster, tmp_path, capsys):
    client, address, files = cluster
    analyze_recording(recording, tmp_path / "here", figure=False)
    analyze_recording(recording, tmp_path / "there", figure=False, cluster=client)
    assert commands.main(["analyze", str(recording), "--out", str(tmp_path / "command"), "--no-figures", "--quiet",
                          "--scheduler", address, "--tls-ca-file", str(files["ca"]),
                          "--tls-cert", str(files["cert"]), "--tls-key", str(files["key"])]) == 0
    assert "wrote" in capsys.readouterr().out
    here = tmp_path / "here"
    for folder in (tmp_path / "there", tmp_path / "command"):
        for name in sorted(p.name for p in here.iterdir() if p.suffix in (".csv", ".npz")):
            assert (folder / name).read_bytes() == (here / name).read_bytes(), (folder.name, name)
        mine, theirs = (json.loads((f / "events.json").read_text()) for f in (here, folder))
        mine.pop("provenance"), theirs.pop("provenance")
        assert theirs == mine


def test_a_failure_on_a_worker_and_misused_options_are_one_line(cluster, tmp_path, recording, capsys):
    from korvane_tools.cluster_analysis import ClusterAnalysisError

    client, _, files = cluster
    with pytest.raises(ClusterAnalysisError, match=r"planted\.h5: max_memory 1\.0 MiB is too small"):
        analyze_on_cluster(recording, client, max_memory=1 << 20)
    with pytest.raises(SystemExit) as stopped:
        commands.main(["analyze", str(recording), "--out", str(tmp_path / "o"), "--tls-cert", str(files["cert"])])
    assert stopped.value.code == 2
    assert "the TLS options go with --scheduler" in capsys.readouterr().err
