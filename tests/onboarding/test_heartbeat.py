"""The agent's workspace notes in HEARTBEAT.md: texts, the file search, the
section and the nudge lines, modes and links, read and write failures, and
concurrent writers (threads, processes, a writer killed midway)."""

from __future__ import annotations

import logging
import os
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

LINE = "- [ ] [TallowMere] First signal found! Check status for details."


@pytest.fixture()
def work(enrol):
    return os.getcwd()


def heartbeat(directory, text=""):
    path = os.path.join(directory, "HEARTBEAT.md")
    with open(path, "w", newline="") as f:
        f.write(text)
    return path


def read(path):
    with open(path, newline="") as f:
        return f.read()


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "tallowmere.bot_enrolment"]


def test_the_texts(enrol):
    section = enrol._HEARTBEAT_STATIC_SECTION
    assert len(section) == 794 and len(section.encode()) == 800 and section.count("\n") == 9
    assert section.startswith("## [TallowMere] Search Monitoring\n\nCheck these items")
    assert section.count("\u2014") == 3 and section.endswith("high-potential areas.\n")
    fragment = enrol.get_agents_md_fragment()
    assert fragment == enrol._AGENTS_MD_FRAGMENT and len(fragment) == 224 and fragment.count("\n") == 4
    assert fragment.startswith("## TallowMere Integration\n- Skills: Provided via `tallowmere.list_skills()`")
    assert sorted(enrol._NUDGE_TEXTS) == ["10_signals", "discovery_rate_declining", "era_change", "first_signal",
                                          "strategy_unlock"]
    assert enrol._NUDGE_TEXTS["first_signal"] == LINE
    assert all(t.startswith("- [ ] [TallowMere] ") and "\n" not in t for t in enrol._NUDGE_TEXTS.values())


def test_the_call_the_agents_fragment_names_lists_the_bundled_skills(enrol):
    """The fragment tells an agent to call `tallowmere.list_skills()`: the package had no such attribute."""
    import pathlib
    import re

    import tallowmere

    call = re.search(r"`tallowmere\.(\w+)\(\)`", enrol.get_agents_md_fragment()).group(1)
    skills = getattr(tallowmere, call)()
    assert skills == tallowmere.skills.list_skills() and skills
    assert all(pathlib.Path(p).name == "SKILL.md" and pathlib.Path(p).is_file() for p in skills)
    assert any(pathlib.Path(p).parent.name == "onboarding" for p in skills)


def test_every_call_the_texts_name_is_a_call_of_the_package(enrol):
    """The checklist says to run `tallowmere.search_status()`, `get_search_velocity()` and `get_suggestions()`,
    the search's refusal to call `tallowmere.search(template)`, the analytics' to run
    `tallowmere.configure(data_dir=...)`: none of them was an attribute of the package."""
    import re

    import tallowmere
    from tallowmere import quest_blueprints, quest_insights

    with pytest.raises(quest_blueprints.SearchError) as no_search:
        quest_blueprints.status()
    with pytest.raises(OSError) as no_data_dir:
        quest_insights._tracker_from_config({})
    texts = enrol._HEARTBEAT_STATIC_SECTION + str(no_search.value) + str(no_data_dir.value)
    named = set(re.findall(r"\btallowmere\.(\w+)\(", texts))
    assert named == {"search_status", "get_search_velocity", "get_suggestions", "search", "configure"}
    assert {name: getattr(tallowmere, name) for name in named} == {
        "search_status": quest_blueprints.status, "search": quest_blueprints.search, "configure": enrol.configure,
        "get_search_velocity": quest_insights.get_search_velocity,
        "get_suggestions": quest_insights.get_suggestions}
    with pytest.raises(AttributeError, match="has no attribute 'no_such_call'"):
        tallowmere.no_such_call


def test_switched_off_nothing_is_touched(enrol, work, monkeypatch):
    path = heartbeat(work, "mine")
    enrol._config["auto_heartbeat"] = False
    monkeypatch.setattr(enrol, "_find_heartbeat", lambda *a: pytest.fail("no file search"))
    assert enrol.inject_heartbeat() is None and enrol.update_nudge("first_signal") is None
    assert read(path) == "mine"


def test_the_file_is_searched_in_the_start_directory_and_three_ancestors(enrol, tmp_path, caplog):
    deep = tmp_path / "a" / "b" / "c" / "d"
    deep.mkdir(parents=True)
    heartbeat(tmp_path)  # the fourth ancestor of deep
    assert enrol._find_heartbeat(str(deep)) is None
    enrol.inject_heartbeat(str(deep))
    assert read(tmp_path / "HEARTBEAT.md") == "" and caplog.records == []
    heartbeat(tmp_path / "a")
    assert enrol._find_heartbeat(str(deep)) == f"{tmp_path}/a/HEARTBEAT.md"
    assert enrol._find_heartbeat("/") in (None, "/HEARTBEAT.md")


@pytest.mark.parametrize("start, probes", [
    ("x/y", ["x/y/HEARTBEAT.md", "x/HEARTBEAT.md", "HEARTBEAT.md"]),
    ("", ["HEARTBEAT.md"]),
    ("/r/s", ["/r/s/HEARTBEAT.md", "/r/HEARTBEAT.md", "/HEARTBEAT.md"]),
    ("/a/b/c/d/e", ["/a/b/c/d/e/HEARTBEAT.md", "/a/b/c/d/HEARTBEAT.md", "/a/b/c/HEARTBEAT.md", "/a/b/HEARTBEAT.md"]),
])
def test_the_walk_works_on_the_path_text(enrol, monkeypatch, start, probes):
    seen = []
    monkeypatch.setattr(os.path, "exists", lambda p: seen.append(p) and False)
    assert enrol._find_heartbeat(start) is None and seen == probes


def test_inject_adds_the_section_once(enrol, work, caplog):
    path = heartbeat(work)
    enrol.inject_heartbeat()
    assert read(path) == "\n" + enrol._HEARTBEAT_STATIC_SECTION and len(read(path)) == 795
    enrol.inject_heartbeat(working_dir=work)
    assert read(path) == "\n" + enrol._HEARTBEAT_STATIC_SECTION and caplog.records == []


@pytest.mark.parametrize("before, after_prefix", [("notes", "notes\n\n"), ("notes\n", "notes\n\n"),
                                                  ("a\r\nb\r", "a\nb\n\n")])
def test_inject_separates_the_section_with_an_empty_line(enrol, work, before, after_prefix):
    path = heartbeat(work, before)
    enrol.inject_heartbeat()
    assert read(path) == after_prefix + enrol._HEARTBEAT_STATIC_SECTION


def test_a_marker_anywhere_means_the_section_is_there(enrol, work):
    path = heartbeat(work, "see ## [TallowMere] elsewhere")
    mtime = os.stat(path).st_mtime_ns
    enrol.inject_heartbeat()
    assert read(path) == "see ## [TallowMere] elsewhere" and os.stat(path).st_mtime_ns == mtime


@pytest.mark.parametrize("before, after", [("", "\n" + LINE + "\n"), ("x", "x\n" + LINE + "\n"),
                                           ("x\r\n", "x\n" + LINE + "\n")])
def test_a_nudge_line_is_appended_once(enrol, work, before, after):
    path = heartbeat(work, before)
    enrol.update_nudge("first_signal")
    enrol.update_nudge("first_signal", count=1)
    assert read(path) == after


def test_an_era_change_nudge_shows_no_context(enrol, work):
    path = heartbeat(work, "x\n")
    enrol.update_nudge("era_change", new_era_id=2, previous_era_id=1)
    assert read(path) == "x\n" + enrol._NUDGE_TEXTS["era_change"] + "\n"


@pytest.mark.parametrize("trigger", ["nope", None, ["first_signal"], {"first_signal": 1}])
def test_an_unknown_trigger_changes_nothing(enrol, work, caplog, trigger):
    path = heartbeat(work, "x")
    assert enrol.update_nudge(trigger) is None
    assert read(path) == "x" and caplog.records == []


def test_a_ticked_line_is_added_again(enrol, work):
    path = heartbeat(work, LINE.replace("[ ]", "[x]") + "\n")
    enrol.update_nudge("first_signal")
    assert read(path).endswith("\n" + LINE + "\n")


def test_the_mode_and_a_link_are_kept(enrol, work, tmp_path, mode):
    target = tmp_path / "notes" / "HB.md"
    target.parent.mkdir()
    target.write_text("kept\n")
    os.chmod(target, 0o640)
    os.symlink(target, os.path.join(work, "HEARTBEAT.md"))
    enrol.update_nudge("first_signal")
    assert os.path.islink(os.path.join(work, "HEARTBEAT.md")) and mode(target) == 0o640
    assert target.read_text() == "kept\n" + LINE + "\n"
    assert sorted(os.listdir(target.parent)) == ["HB.md"] and sorted(os.listdir(work)) == ["HEARTBEAT.md"]


@pytest.mark.parametrize("plant", ["bad utf-8", "directory"])
def test_read_failures_are_warnings(enrol, work, caplog, plant):
    path = os.path.join(work, "HEARTBEAT.md")
    if plant == "directory":
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(b"\xff\xfe")
    enrol.inject_heartbeat()
    enrol.update_nudge("first_signal")
    got = warnings(caplog)
    assert len(got) == 2 and got[0].startswith(f"Failed to read HEARTBEAT.md at {path}: ")
    assert got[1].startswith("update_nudge failed: ")
    if plant != "directory":
        assert open(path, "rb").read() == b"\xff\xfe"


def release_fifo(path):
    # A reader blocked on the FIFO gets end of file once a writer came and went.
    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))


def finishes(call, fifo):
    done = threading.Event()
    worker = threading.Thread(target=lambda: (call(), done.set()), daemon=True)
    worker.start()
    if not done.wait(30):
        release_fifo(fifo)
        worker.join()
        return False
    return True


def test_a_fifo_is_a_read_warning_never_a_wait(enrol, work, caplog):
    # Its open would wait for a writer, holding the workspace lock meanwhile.
    path = os.path.join(work, "HEARTBEAT.md")
    os.mkfifo(path)
    assert finishes(enrol.inject_heartbeat, path) and finishes(lambda: enrol.update_nudge("first_signal"), path)
    got = warnings(caplog)
    assert len(got) == 2 and got[0] == f"Failed to read HEARTBEAT.md at {path}: [Errno 22] Not a regular file: '{path}'"
    assert got[1] == f"update_nudge failed: [Errno 22] Not a regular file: '{path}'"
    assert stat.S_ISFIFO(os.lstat(path).st_mode) and os.listdir(work) == ["HEARTBEAT.md"]


def test_an_unwritable_file_is_a_write_warning(enrol, open_dir, as_nobody, caplog):
    path = heartbeat(open_dir, "root's notes\n")
    os.chmod(path, 0o644)

    def attempt():
        enrol.inject_heartbeat(str(open_dir))
        enrol.update_nudge("first_signal")

    as_nobody(attempt)  # the child's log lines are its own: judge by the file
    assert read(path) == "root's notes\n"


def test_a_read_only_file_stays_unchanged_in_a_writable_directory(enrol, open_dir, nobody_ids, as_nobody):
    os.chown(open_dir, *nobody_ids)
    path = heartbeat(open_dir, "frozen\n")
    os.chown(path, *nobody_ids)
    os.chmod(path, 0o444)

    def nudge():
        os.chdir(open_dir)
        enrol.update_nudge("first_signal")
        return read(path)

    assert as_nobody(nudge) == "frozen\n"


def test_a_file_of_another_user_keeps_its_owner(enrol, work, nobody_ids, as_nobody):
    path = heartbeat(work, "theirs\n")
    os.chown(path, *nobody_ids)
    enrol.update_nudge("first_signal")
    st = os.stat(path)
    assert (st.st_uid, st.st_gid) == nobody_ids and read(path) == "theirs\n" + LINE + "\n"


def test_a_file_in_a_set_group_id_directory_keeps_its_group(enrol, open_dir, nobody_ids):
    """A new file in a set-group-id directory takes the directory's group: the
    notes written there must not hand the file to that group."""
    os.chown(open_dir, -1, nobody_ids[1])
    os.chmod(open_dir, 0o2775)
    path = heartbeat(open_dir, "ours\n")
    os.chown(path, -1, os.getegid())
    enrol.inject_heartbeat(str(open_dir))
    assert os.stat(path).st_gid == os.getegid() != nobody_ids[1]
    assert read(path) == "ours\n\n" + enrol._HEARTBEAT_STATIC_SECTION


def test_a_directory_the_user_may_not_write_gets_an_in_place_rewrite(enrol, open_dir, nobody_ids, as_nobody):
    path = heartbeat(open_dir, "shared\n")
    os.chown(path, *nobody_ids)
    os.chmod(open_dir, 0o755)

    def nudge():
        os.chdir(open_dir)
        enrol.update_nudge("first_signal")
        return read(path)

    assert as_nobody(nudge) == "shared\n" + LINE + "\n"


# The file-size limit stands in for a disk that fills during the write: below
# the old size (the truncated file's space taken meanwhile), at it, and part
# of the way into the new text. CR LF line ends come back as LF, so that text
# goes over the old one rather than after it.
@pytest.mark.parametrize("newline, room", [("\n", -20), ("\n", 0), ("\n", 10), ("\r\n", 10), ("\r\n", None)])
def test_an_in_place_write_that_fails_keeps_the_old_text(enrol, open_dir, nobody_ids, as_nobody, newline, room):
    old = "".join(f"note {i}{newline}" for i in range(8))
    path = heartbeat(open_dir, old)
    os.chown(path, *nobody_ids)
    os.chmod(open_dir, 0o755)

    def nudge():
        import resource
        os.chdir(open_dir)
        if room is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(old) + room, resource.RLIM_INFINITY))
        enrol.update_nudge("first_signal")
        return read(path), os.listdir(open_dir)

    expected = old if room is not None else old.replace("\r\n", "\n") + LINE + "\n"
    assert as_nobody(nudge) == (expected, ["HEARTBEAT.md"])


# ---------------------------------------------------------------- concurrency

def many_triggers(enrol, monkeypatch, prefix, n):
    texts = dict(enrol._NUDGE_TEXTS)
    texts.update({f"{prefix}{i}": f"- [ ] [TallowMere] {prefix} <{i}>" for i in range(n)})  # no line inside another
    monkeypatch.setattr(enrol, "_NUDGE_TEXTS", texts)
    return [f"{prefix}{i}" for i in range(n)]


def test_threads_never_lose_each_others_lines(enrol, work, monkeypatch):
    path = heartbeat(work, "base\n")
    triggers = many_triggers(enrol, monkeypatch, "t", 160)
    start = threading.Barrier(8)

    def run(k):
        start.wait()
        for trigger in triggers[k::8]:
            enrol.update_nudge(trigger)
        if k == 0:
            enrol.inject_heartbeat()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    lines = read(path).split("\n")
    assert lines[0] == "base" and read(path).count(enrol._HEARTBEAT_STATIC_SECTION) == 1
    assert sorted(line for line in lines if " t " in line) == sorted(enrol._NUDGE_TEXTS[t] for t in triggers)


CHILD = r"""
import os, sys, time
import tallowmere.bot_enrolment as enrol
prefix, n, go = sys.argv[1], int(sys.argv[2]), sys.argv[3]
enrol._NUDGE_TEXTS = {f"{prefix}{i}": f"- [ ] [TallowMere] {prefix} <{i}>" for i in range(n)}
open(go + "." + prefix, "w").close()
while not os.path.exists(go):
    time.sleep(0.001)
for i in range(n):
    enrol.update_nudge(f"{prefix}{i}")
"""


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def test_two_processes_never_lose_each_others_lines(enrol, work, tmp_path):
    path = heartbeat(work, "base\n")
    go = str(tmp_path / "go")
    procs = [subprocess.Popen([sys.executable, "-c", CHILD, prefix, "150", go], cwd=work, env=child_env())
             for prefix in ("p", "q")]
    deadline = time.monotonic() + 60
    while not all(os.path.exists(f"{go}.{p}") for p in ("p", "q")) and time.monotonic() < deadline:
        time.sleep(0.01)
    open(go, "w").close()
    assert [p.wait(timeout=120) for p in procs] == [0, 0]
    lines = read(path).split("\n")
    assert lines[0] == "base" and lines[-1] == ""
    for prefix in ("p", "q"):
        assert sorted(line for line in lines if f" {prefix} " in line) == \
            sorted(f"- [ ] [TallowMere] {prefix} <{i}>" for i in range(150))


def test_a_writer_killed_midway_leaves_a_whole_file(enrol, work, tmp_path):
    base = "".join(f"note {i:06d}\n" for i in range(20000))
    path = heartbeat(work, base)
    go = str(tmp_path / "go")
    open(go, "w").close()
    proc = subprocess.Popen([sys.executable, "-c", CHILD, "k", "100000", go], cwd=work, env=child_env())
    deadline = time.monotonic() + 60
    while read(path) == base and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    text = read(path)
    assert text.startswith(base) and text.endswith("\n")
    added = text[len(base):].split("\n")[:-1]
    assert added and added == [f"- [ ] [TallowMere] k <{i}>" for i in range(len(added))]


def test_the_copy_a_killed_writer_left_goes_with_the_next_write(enrol, work):
    """A writer killed between its sibling's create and its rename leaves a
    whole copy of the notes; the next write removes it, and spares the
    sibling of a process that still runs and files of other names."""
    path = heartbeat(work, "notes\n")
    killed = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    killed.send_signal(signal.SIGKILL)
    killed.wait(timeout=30)
    alive = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        left = {f".HEARTBEAT.md.{killed.pid}.140212.tmp", f".HEARTBEAT.md.{alive.pid}.140212.tmp",
                f".NOTES.md.{killed.pid}.140212.tmp", f".HEARTBEAT.md.{killed.pid}.tmp"}
        for name in left:
            heartbeat(work, "notes\n" + name)
            os.rename(os.path.join(work, "HEARTBEAT.md"), os.path.join(work, name))
        heartbeat(work, "notes\n")
        enrol.update_nudge("first_signal")
        assert read(path) == "notes\n" + LINE + "\n"
        assert set(os.listdir(work)) == {"HEARTBEAT.md"} | left - {f".HEARTBEAT.md.{killed.pid}.140212.tmp"}
    finally:
        alive.kill()
        alive.wait(timeout=30)


# A log handler that adds a nudge itself, as a host that mirrors warnings into
# the workspace would; before the fix the warning was logged under the lock
# and the nudge waited on it for ever.
NUDGING_HANDLER = r"""
import logging, resource, signal, sys
import tallowmere.bot_enrolment as enrol
class Nudging(logging.Handler):
    busy = False
    def emit(self, record):
        print(record.getMessage(), file=sys.stderr)
        if not Nudging.busy:
            Nudging.busy = True
            try:
                enrol.update_nudge("first_signal")
            finally:
                Nudging.busy = False
logging.getLogger("tallowmere.bot_enrolment").addHandler(Nudging())
if sys.argv[1] == "write":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))  # the new text cannot be written
enrol.inject_heartbeat()
print("returned")
"""


@pytest.mark.parametrize("failure", ["read", "write"])
def test_a_log_handler_may_add_a_nudge_while_inject_warns(enrol, work, failure):
    with open(os.path.join(work, "HEARTBEAT.md"), "wb") as f:
        f.write(b"\xff\xfe" if failure == "read" else b"notes\n")
    child = subprocess.run([sys.executable, "-c", NUDGING_HANDLER, failure], cwd=work, env=child_env(),
                           capture_output=True, text=True, timeout=60)
    assert child.stdout == "returned\n"
    assert f"Failed to {failure} HEARTBEAT.md at" in child.stderr


def test_a_process_forked_under_the_lock_does_not_keep_it(enrol, work, monkeypatch):
    import io
    import warnings as warning_filters

    path = heartbeat(work, "base\n")
    release_r, release_w = os.pipe()
    children = []
    real_open = io.open

    def open_and_fork(*args, **kwargs):
        # Runs under the lock (the read of the file): a child forked here, as a
        # multiprocessing worker would be, inherits the locked directory's descriptor.
        if not children:
            with warning_filters.catch_warnings():
                warning_filters.simplefilter("ignore", DeprecationWarning)  # fork beside other threads
                pid = os.fork()
            if pid == 0:
                os.read(release_r, 1)
                os._exit(0)
            children.append(pid)
        return real_open(*args, **kwargs)

    monkeypatch.setattr(io, "open", open_and_fork)
    enrol.update_nudge("first_signal")
    monkeypatch.setattr(io, "open", real_open)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (enrol.update_nudge("10_signals"), done.set()), daemon=True)
    try:
        worker.start()
        finished = done.wait(30)
    finally:
        os.write(release_w, b"x")
        os.waitpid(children[0], 0)
        worker.join()
    assert finished, "the next nudge waited for the forked child"
    assert read(path) == f"base\n{LINE}\n{enrol._NUDGE_TEXTS['10_signals']}\n"


# A directory this user may enter and write but not list: its own (0300,
# the notes replaced by a rename) or another user's (0711, rewritten in place);
# or its own that it may only enter (0100, rewritten in place).
@pytest.mark.parametrize("dir_mode, own_dir", [(0o300, True), (0o711, False), (0o100, True)])
def test_a_directory_the_user_may_not_list_still_gets_the_notes(enrol, open_dir, nobody_ids, as_nobody, dir_mode,
                                                                 own_dir):
    path = heartbeat(open_dir, "notes\n")
    os.chown(path, *nobody_ids)
    if own_dir:
        os.chown(open_dir, *nobody_ids)
    os.chmod(open_dir, dir_mode)

    def write():
        enrol.inject_heartbeat(str(open_dir))
        os.chdir(open_dir)
        enrol.update_nudge("first_signal")
        return read(path)

    assert as_nobody(write) == "notes\n\n" + enrol._HEARTBEAT_STATIC_SECTION + LINE + "\n"


def test_writers_that_may_not_list_the_directory_never_lose_each_others_lines(enrol, open_dir, nobody_ids,
                                                                              as_nobody, monkeypatch):
    path = heartbeat(open_dir, "base\n")
    os.chown(path, *nobody_ids)
    os.chown(open_dir, *nobody_ids)
    os.chmod(open_dir, 0o300)
    triggers = many_triggers(enrol, monkeypatch, "w", 120)

    def two_writers():
        os.chdir(open_dir)
        pid = os.fork()
        for trigger in triggers[(pid == 0)::2]:
            enrol.update_nudge(trigger)
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        return read(path)

    lines = as_nobody(two_writers).split("\n")
    assert lines[0] == "base"
    assert sorted(line for line in lines if " w " in line) == sorted(enrol._NUDGE_TEXTS[t] for t in triggers)
