"""Converting a tree on a Dask cluster of two worker processes, file by
file, with each file's outcome as the command reports it."""

import os
from pathlib import Path

import pytest

import qvxml
from packed import TYPE_INT, TYPE_STRING, Section, leaf, packed_file

distributed = pytest.importorskip("distributed")

from qvxml_cli.cluster import FileOutcome, convert_on_cluster, summary  # noqa: E402

KNIGHT = packed_file(Section([(b"name", leaf(TYPE_STRING, b"Knight")), (b"hp", leaf(TYPE_INT, b"\x0c"))]))
DAMAGED = KNIGHT[:-3]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as connected:
            yield connected


def tree(folder):
    """Three packed files in nested folders, one of them damaged; their
    paths in the order given to the cluster."""
    files = {"a.qv": KNIGHT, "units/b.qv": KNIGHT, "units/deep/c.qv": KNIGHT, "units/bad.qv": DAMAGED}
    for name, data in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
    return [str(folder / name) for name in files]


def statuses(outcomes):
    return [(os.path.basename(outcome.path), outcome.status) for outcome in outcomes]


def test_a_tree_unpacks_on_the_cluster_and_again_only_where_a_source_changed(client, tmp_path):
    sources = tree(tmp_path)
    outcomes = convert_on_cluster(client, sources, "unpack")
    assert [outcome.path for outcome in outcomes] == sources
    assert statuses(outcomes) == [("a.qv", "converted"), ("b.qv", "converted"), ("c.qv", "converted"),
                                  ("bad.qv", "failed")]
    expected = tmp_path / "expected.xml"
    qvxml.unpack_file(sources[0], expected)
    for source in sources[:3]:
        assert Path(source + ".xml").read_bytes() == expected.read_bytes()
        assert os.stat(source + ".xml").st_mtime_ns == os.stat(source).st_mtime_ns
    with pytest.raises(RuntimeError) as refusal:
        qvxml.unpack_file(sources[3], tmp_path / "bad.xml")
    assert outcomes[3] == FileOutcome(sources[3], "failed", str(refusal.value))
    assert outcomes[3].line() == f"{sources[3]}: {refusal.value}"
    assert summary(outcomes) == "3 converted, 1 failed"

    os.utime(sources[1], ns=(0, os.stat(sources[1]).st_mtime_ns + 10**9))
    again = convert_on_cluster(client, sources, "unpack")
    assert statuses(again) == [("a.qv", "up to date"), ("b.qv", "converted"), ("c.qv", "up to date"),
                               ("bad.qv", "failed")]
    assert again[0].line() == f"{sources[0]}: up to date"
    assert summary(again) == "1 converted, 2 up to date, 1 failed"


def test_edited_xml_packs_back_on_the_cluster_and_a_changed_type_fails_that_file(client, tmp_path):
    sources = tree(tmp_path)[:3]
    convert_on_cluster(client, sources, "unpack")
    xml = [source + ".xml" for source in sources]
    edits = {xml[0]: (b"Knight", b"Paladin"), xml[1]: (b"12", b"twelve")}
    for path, (old, new) in edits.items():
        Path(path).write_bytes(Path(path).read_bytes().replace(old, new))
        os.utime(path, ns=(0, os.stat(path).st_mtime_ns + 10**9))
    outcomes = convert_on_cluster(client, xml, "pack")
    assert statuses(outcomes) == [("a.qv.xml", "converted"), ("b.qv.xml", "failed"), ("c.qv.xml", "up to date")]
    assert outcomes[1].message == "A value would change its type: root/hp: integer to string"
    qvxml.pack_file(xml[0], tmp_path / "expected.qv")
    assert Path(sources[0]).read_bytes() == (tmp_path / "expected.qv").read_bytes() != KNIGHT
    assert Path(sources[1]).read_bytes() == KNIGHT
    forced = convert_on_cluster(client, xml[1:2], "pack", force=True)
    assert statuses(forced) == [("b.qv.xml", "converted")]


def test_an_output_that_the_direction_does_not_write_is_left_alone(client, tmp_path):
    source = tmp_path / "a.qv"
    source.write_bytes(KNIGHT)
    (tmp_path / "a.qv.xml").write_bytes(b"notes kept by hand")
    os.utime(source, ns=(0, os.stat(tmp_path / "a.qv.xml").st_mtime_ns + 10**9))
    [outcome] = convert_on_cluster(client, [str(source)], "unpack")
    assert outcome.status == "failed" and "is not XML, so it was not written by qvxml" in outcome.message
    assert (tmp_path / "a.qv.xml").read_bytes() == b"notes kept by hand"
