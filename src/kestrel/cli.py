"""The command line: ``kestrel`` (or ``python -m kestrel``).

One subcommand per operation family, each mapped onto the operations of
``kestrel.functions`` and ``kestrel.users``; the operations do the checking.
Documents, queries and ids are MongoDB Extended JSON (``bson.json_util``).

Exit status: 0 on success, 1 when an operation fails (its message and each
cause on a line of its own), 2 for bad usage, 130 when interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import asyncio
import getpass
import json
import logging
import os
import stat
import sys
import threading
import time
import warnings
from typing import Any, AsyncIterator, Callable, TextIO

import bson
from bson import json_util

from kestrel import functions, users

DEFAULT_URI = "mongodb://localhost:27017"
URI_ENV = "KESTREL_URI"
DEFAULT_BATCH = 1000
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

RELAXED = json_util.RELAXED_JSON_OPTIONS
CANONICAL = json_util.CANONICAL_JSON_OPTIONS


class UsageError(Exception):
    """Bad usage found after the arguments were parsed (exit status 2)."""


class CommandError(Exception):
    """A failure of the command line's own part of a command (exit status 1)."""


# ---- Extended JSON -------------------------------------------------------------

def _json_detail(e: Exception) -> str:
    if isinstance(e, json.JSONDecodeError):  # the column within the one line
        return f"{e.msg} at column {e.colno}"
    return str(e) or type(e).__name__


def parse_value(text: str) -> Any:
    """One Extended JSON value; ValueError with a short reason otherwise."""
    try:
        return json_util.loads(text)
    except Exception as e:  # json_util raises ValueError, TypeError, InvalidId, ...
        raise ValueError(f"not valid Extended JSON: {_json_detail(e)}") from None


def parse_document(text: str) -> dict[str, Any]:
    """One Extended JSON object that can be stored as a BSON document."""
    doc = parse_value(text)
    if not isinstance(doc, dict):
        raise ValueError(f"not a document (a JSON object) but {type(doc).__name__}")
    try:
        bson.encode(doc)
    except Exception as e:  # too large an integer, a document over the size limit, ...
        raise ValueError(f"not storable as BSON: {e}") from None
    return doc


def dumps(doc: Any, canonical: bool = False) -> str:
    return json_util.dumps(doc, json_options=CANONICAL if canonical else RELAXED)


# ---- argument forms --------------------------------------------------------------

def _query(text: str) -> dict[str, Any]:
    try:
        query = parse_value(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    if not isinstance(query, dict):
        raise argparse.ArgumentTypeError("the query must be a JSON object")
    return query


def _id_value(text: str) -> Any:
    try:
        return parse_value(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"{text!r}: {e}") from None


def _role(text: str) -> Any:
    """A role name of the user's database, or a document {"role": ..., "db": ...}."""
    if not text.lstrip().startswith("{"):
        return text
    try:
        return parse_value(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"{text!r}: {e}") from None


def _positive(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}")
    return n


def _pair(text: str) -> tuple[str, str]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected NAME=VALUE, got {text!r}")
    return name, value


def _field_list(text: str) -> list[Any]:
    """FIELD,FIELD,... or a JSON list; an empty text is an empty list (which
    the library refuses with its own message)."""
    if text.lstrip().startswith("["):
        fields = parse_value(text)
        if not isinstance(fields, list):
            raise ValueError("expected a JSON list of field names")
        return fields
    return text.split(",") if text else []


def _mapping(pairs: list[tuple[str, str]] | None, what: str,
             convert: Callable[[str], Any] = str) -> dict[str, Any]:
    """NAME=VALUE pairs as the dict the operations take, in the order given."""
    result: dict[str, Any] = {}
    for name, value in pairs or ():
        if name in result:
            raise UsageError(f"{what} {name!r} is given twice")
        try:
            result[name] = convert(value)
        except ValueError as e:
            raise UsageError(f"{what} {name!r}: {e}") from None
    return result


# ---- progress display and log records ----------------------------------------------

def _count(n: int) -> str:
    return f"{n:,}"


def _size(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    raise AssertionError("unreachable")


def _clock(seconds: float) -> str:
    s = int(seconds)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}" if s >= 3600 else f"{s // 60}:{s % 60:02d}"


class Display:
    """One status line on a terminal, redrawn in place by a ticker.

    ``figures`` is updated by whoever has news (the loader, the log handler);
    the ticker redraws the line with the elapsed time a few times a second.
    When the stream is not a terminal, nothing is ever written.
    """

    TICK = 0.2

    def __init__(self, stream: TextIO, title: str, render: Callable[[dict[str, Any]], str]):
        self.stream = stream
        self.title = title
        self.render = render
        self.figures: dict[str, Any] = {}
        self.start = time.monotonic()
        self.enabled = _isatty(stream)
        self._shown = False
        self._lock = threading.Lock()

    def line(self) -> str:
        parts = [self.render(self.figures), _clock(time.monotonic() - self.start)]
        return f"{self.title}: " + ", ".join(p for p in parts if p)

    def draw(self) -> None:
        if not self.enabled:
            return
        with self._lock:
            width = _width(self.stream)
            self.stream.write("\r\x1b[K" + self.line()[:width - 1])
            self.stream.flush()
            self._shown = True

    def clear(self) -> None:
        with self._lock:
            if self._shown:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
                self._shown = False

    async def tick(self) -> None:
        while True:
            self.draw()
            await asyncio.sleep(self.TICK)


def _isatty(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def _width(stream: TextIO) -> int:
    """$COLUMNS if set, as the shells and shutil read it, else the terminal's width."""
    try:
        return int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        pass
    try:
        return os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return 80


def _render_load(figures: dict[str, Any]) -> str:
    text = f"{_count(figures.get('docs', 0))} documents, {_size(figures.get('bytes', 0))}"
    total = figures.get("total")
    if total:
        text += f" of {_size(total)} ({100 * figures.get('bytes', 0) // total}%)"
    return text


def _render_scan(figures: dict[str, Any]) -> str:
    """Documents read so far, once the library has reported progress."""
    return f"{_count(figures['read'])} documents read" if "read" in figures else ""


class LogHandler(logging.Handler):
    """Writes the library's records at or above ``show`` to the stream and
    feeds its progress records to the display, whatever ``show`` is."""

    def __init__(self, stream: TextIO, show: int, display: Display | None = None):
        super().__init__(logging.DEBUG)
        self.stream = stream
        self.show = show
        self.display = display
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            info = getattr(record, "kestrel", None)
            if (self.display is not None and isinstance(info, dict)
                    and info.get("phase") == "progress" and "read" in info):
                self.display.figures["read"] = info["read"]
            if record.levelno >= self.show:
                text = self.format(record)
                if self.display is not None:
                    self.display.clear()
                self.stream.write(text + "\n")
                self.stream.flush()
        except Exception:
            self.handleError(record)


class _Verbosity:
    """Installs the handler on logger ``kestrel`` for one command and puts
    the logger's level back afterwards."""

    def __init__(self, verbose: int, stream: TextIO, display: Display | None):
        self.show = {0: logging.WARNING, 1: logging.INFO}.get(verbose, logging.DEBUG)
        # progress records are INFO: let them through while the display is on
        level = min(self.show, logging.INFO) if display and display.enabled else self.show
        self.logger = logging.getLogger("kestrel")
        self.handler = LogHandler(stream, self.show, display)
        self.level = level

    def __enter__(self) -> "_Verbosity":
        self.saved = self.logger.level
        self.logger.setLevel(self.level)
        self.logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc: object) -> None:
        self.logger.removeHandler(self.handler)
        self.logger.setLevel(self.saved)


# ---- reading input ----------------------------------------------------------------------

class _Chunks:
    """The bytes of a file descriptor, read on a daemon thread.

    A read that blocks (a pipe its writer keeps open) then never holds up the
    event loop, so cancelling the command (Ctrl-C) takes effect at once; the
    thread is left blocked and ends with the process.
    """

    SIZE = 1 << 16
    AHEAD = 8

    def __init__(self, fd: int, close: bool):
        self._fd = fd
        self._close = close
        self._loop = asyncio.get_running_loop()
        self._queue: asyncio.Queue[bytes | OSError] = asyncio.Queue()
        self._room = threading.Semaphore(self.AHEAD)
        self._stopped = False
        threading.Thread(target=self._read, name="kestrel-reader", daemon=True).start()

    def _read(self) -> None:
        try:
            while True:
                self._room.acquire()
                if self._stopped:
                    return
                try:
                    item: bytes | OSError = os.read(self._fd, self.SIZE)
                except OSError as e:
                    item = e
                try:
                    self._loop.call_soon_threadsafe(self._queue.put_nowait, item)
                except RuntimeError:  # the loop is closed: nobody is reading
                    return
                if not item or isinstance(item, OSError):
                    return
        finally:
            if self._close:
                os.close(self._fd)

    async def next(self) -> bytes:
        """The next chunk; b"" at the end."""
        item = await self._queue.get()
        if isinstance(item, OSError):
            raise item
        self._room.release()
        return item

    def stop(self) -> None:
        self._stopped = True
        self._room.release()


class Source:
    """A file named on the command line, or standard input for "-"."""

    def __init__(self, path: str):
        self.path = path
        self.name = "<stdin>" if path == "-" else path
        self.total: int | None = None
        self.read = 0  # bytes

    def open(self) -> _Chunks:
        if self.path == "-":
            fd, close = sys.stdin.fileno(), False
        else:
            try:
                fd, close = os.open(self.path, os.O_RDONLY), True
            except OSError as e:
                raise CommandError(f"can not open {self.path}: {e.strerror}") from None
        try:
            st = os.fstat(fd)
            if stat.S_ISREG(st.st_mode):
                self.total = st.st_size
        except OSError:
            pass
        return _Chunks(fd, close)

    async def lines(self) -> AsyncIterator[tuple[int, bytes]]:
        """(line number, line without its end) for every line; a last line
        without an end counts once the input has ended."""
        chunks = self.open()
        try:
            number = 0
            pending: list[bytes] = []
            while chunk := await chunks.next():
                self.read += len(chunk)
                parts = chunk.split(b"\n")
                pending.append(parts[0])
                if len(parts) == 1:
                    continue
                number += 1
                yield number, b"".join(pending)
                for part in parts[1:-1]:
                    number += 1
                    yield number, part
                pending = [parts[-1]]
            last = b"".join(pending)
            if last:
                yield number + 1, last
        except OSError as e:
            raise CommandError(f"can not read {self.name}: {e.strerror or e}") from None
        finally:
            chunks.stop()


def _text_of(raw: bytes, number: int) -> str:
    if number == 1 and raw.startswith(b"\xef\xbb\xbf"):
        raw = raw[3:]
    try:
        return raw.decode("utf-8").rstrip("\r")
    except UnicodeDecodeError as e:
        raise ValueError(f"not UTF-8 text (byte {e.start + 1})") from None


# ---- subcommands ---------------------------------------------------------------------------

async def run_simple(client: Any, args: argparse.Namespace) -> None:
    await args.op(client, args.db, args.collection)


async def run_named(client: Any, args: argparse.Namespace) -> None:
    await args.op(client, args.db, args.collection, args.name)


async def run_create(client: Any, args: argparse.Namespace) -> None:
    await functions.create_collection(client, args.db, args.collection,
                                      args.index_map, args.unique_map, args.archive_unique_map)


async def run_add(client: Any, args: argparse.Namespace) -> None:
    await args.op(client, args.db, args.collection, args.mapping)


async def run_load(client: Any, args: argparse.Namespace) -> None:
    source = Source(args.file)
    display = args.display
    loaded = 0          # documents inserted
    through = 0         # the last line of the last batch inserted
    batch: list[dict[str, Any]] = []
    batch_first = 0     # the first line of the batch being gathered

    def where(number: int) -> str:
        return f"{source.name}, line {number}"

    def resume_note() -> str:
        if not loaded:
            return "no document was loaded before it"
        return (f"{_count(loaded)} documents were loaded before it, from lines 1 to {through}; "
                f"to resume, load from line {through + 1} on")

    async def send(last: int) -> None:
        nonlocal loaded, through, batch
        try:
            await functions.insert_temp(client, args.db, args.collection, batch)
        except Exception as e:
            e.add_note(f"the batch of lines {batch_first} to {last} failed and may be partly "
                       "inserted; " + resume_note())
            raise
        loaded += len(batch)
        through = last
        batch = []
        display.figures["docs"] = loaded

    async for number, raw in source.lines():
        display.figures.update(bytes=source.read, total=source.total)
        try:
            text = _text_of(raw, number)
            if not text.strip():
                continue
            doc = parse_document(text)
        except ValueError as e:
            err = CommandError(f"{where(number)}: {e}")
            err.add_note(resume_note())
            raise err from None
        if not batch:
            batch_first = number
        batch.append(doc)
        if len(batch) == args.batch:
            await send(number)
    if batch:
        await send(number)


async def run_delete(client: Any, args: argparse.Namespace) -> None:
    ids = list(args.ids)
    if args.source is not None:
        source = Source(args.source)
        async for number, raw in source.lines():
            try:
                text = _text_of(raw, number)
                if text.strip():
                    ids.append(parse_value(text))
            except ValueError as e:
                raise CommandError(f"{source.name}, line {number}: {e}; nothing was deleted") from None
    await functions.Delete_doc_main(client, args.db, args.collection, ids)


async def run_find(client: Any, args: argparse.Namespace) -> None:
    docs = await functions.find(client, args.db, args.collection, args.query)
    out = sys.stdout
    for doc in docs or ():
        out.write(dumps(doc, args.canonical) + "\n")
    out.flush()


async def run_user_create(client: Any, args: argparse.Namespace) -> None:
    await users.create_user(client, args.db, args.user, args.password, list(args.roles))


async def run_user_drop(client: Any, args: argparse.Namespace) -> None:
    await users.drop_user(client, args.db, args.user)


async def run_listing(client: Any, args: argparse.Namespace) -> None:
    reply = await args.op(client, args.db)
    out = sys.stdout
    for entry in reply.get(args.field, ()):
        out.write(dumps(entry) + "\n")
    out.flush()


# ---- before connecting -------------------------------------------------------------------

def _password(args: argparse.Namespace) -> str:
    if args.password_env:
        value = os.environ.get(args.password_env)
        if value is None:
            raise UsageError(f"environment variable {args.password_env} is not set")
        return value
    try:
        with warnings.catch_warnings():
            # without a terminal getpass would read the password with echo
            warnings.simplefilter("error", getpass.GetPassWarning)
            first = getpass.getpass(f"Password for {args.user}: ")
            second = getpass.getpass("Again: ")
    except getpass.GetPassWarning:
        raise UsageError("no terminal to ask for the password on: use --password-env VAR") from None
    except EOFError:
        raise CommandError("no password given") from None
    if first != second:
        raise CommandError("the passwords do not match; nothing was created")
    return first


def _prepare(args: argparse.Namespace) -> None:
    """Everything a command needs that does not need the server: rules and
    indexes as the operations take them, the password."""
    if args.run is run_create:
        args.index_map = _mapping(args.index, "index")
        args.unique_map = _mapping(args.unique, "unique rule", _field_list)
        args.archive_unique_map = _mapping(args.archive_unique, "archive-unique rule", _field_list)
    elif args.run is run_add:
        args.mapping = _mapping(args.pairs, args.what, args.convert)
    elif args.run is run_user_create:
        args.password = _password(args)
    elif args.run is run_delete and not args.ids and args.source is None:
        raise UsageError("give the ids as arguments or with --from FILE")


# ---- the parser ------------------------------------------------------------------------------

_FORMAT = argparse.RawDescriptionHelpFormatter


def _sub(group: "argparse._SubParsersAction[argparse.ArgumentParser]", name: str, summary: str,
         description: str, example: str, aliases: tuple[str, ...] = ()) -> argparse.ArgumentParser:
    return group.add_parser(name, aliases=list(aliases), help=summary,
                            description=description, formatter_class=_FORMAT,
                            epilog="example:\n  " + example.strip().replace("\n", "\n  "))


def _db_coll(p: argparse.ArgumentParser) -> None:
    p.add_argument("db", metavar="DB", help="database name")
    p.add_argument("collection", metavar="COLL", help="name of the managed (main) collection")


def _family(group: "argparse._SubParsersAction[argparse.ArgumentParser]", name: str, summary: str,
            description: str, example: str, aliases: tuple[str, ...] = ()
            ) -> "argparse._SubParsersAction[argparse.ArgumentParser]":
    """A subcommand whose own subcommands (ACTION) are the operations of one family."""
    return _sub(group, name, summary, description, example, aliases).add_subparsers(
        dest="action", metavar="ACTION", required=True)


def _simple(group: "argparse._SubParsersAction[argparse.ArgumentParser]", prefix: str,
            rows: tuple[tuple[str, Any, str, str], ...], **defaults: Any) -> None:
    """Subcommands that take DB and COLL and run one operation on them."""
    for name, op, summary, description in rows:
        p = _sub(group, name, summary, description, f"kestrel {prefix}{name} registry people")
        _db_coll(p)
        p.set_defaults(run=run_simple, op=op, **defaults)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kestrel", formatter_class=_FORMAT,
        description="Administer MongoDB managed collections: a main collection with its\n"
                    "temp and manage companions, archive and roles.",
        epilog=f"The connection is --uri, else ${URI_ENV}, else {DEFAULT_URI}; a URI\n"
               f"holding a password is best given as ${URI_ENV}, out of the process list.\n"
               "Exit status: 0 success, 1 the operation failed, 2 bad usage, 130 interrupted.\n"
               "Run 'kestrel COMMAND --help' for a command's arguments and an example.\n\n"
               "example:\n"
               f"  export {URI_ENV}='mongodb://root:secret@localhost:27017/?authSource=admin'\n"
               "  kestrel load registry people people.jsonl && kestrel merge registry people")
    parser.add_argument("--uri", default=os.environ.get(URI_ENV, DEFAULT_URI),
                        help=f"MongoDB connection URI (default: ${URI_ENV}, else {DEFAULT_URI})")
    parser.add_argument("-v", "--verbose", action="count", default=0,
                        help="show the library's log records on stderr: -v INFO, -vv DEBUG")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    # collection create / drop / compact
    coll_cmds = _family(commands, "collection", "create, drop or compact a managed collection",
                        "Create, drop or compact a managed collection.",
                        "kestrel collection create registry people --unique person=national_ID")
    p = _sub(coll_cmds, "create", "create the collection, its companions, roles, indexes and rules",
             "Create the main collection C, _temp_C, _manage_C and the roles C_R, C_W,\n"
             "C_remove and C_admin, then declare the indexes and rules.\n\n"
             "Indexes are NAME=TEXT with TEXT an index specification as the Python API\n"
             "takes it (\"[('age', 1)], sparse=True\"); rules are NAME=FIELD,FIELD,... or\n"
             "NAME='[\"FIELD\", ...]' (JSON, for field names holding a comma). Each option\n"
             "may be repeated. The library checks them and reports what it refuses.",
             "kestrel collection create registry people \\\n"
             "    --index \"age_index=[('age', 1)]\" \\\n"
             "    --unique person=national_ID --archive-unique person=national_ID")
    _db_coll(p)
    p.add_argument("--index", action="append", type=_pair, metavar="NAME=TEXT",
                   help="a declared index (repeatable)")
    p.add_argument("--unique", action="append", type=_pair, metavar="NAME=FIELDS",
                   help="a unique rule (repeatable)")
    p.add_argument("--archive-unique", action="append", type=_pair, metavar="NAME=FIELDS",
                   help="an archive-unique rule (repeatable)")
    p.set_defaults(run=run_create)
    _simple(coll_cmds, "collection ", (
        ("drop", functions.drop_collection, "drop the collection, its companions and roles",
         "Drop C, _temp_C, _manage_C, then the four roles; archive_C stays."),
        ("compact", functions.compact, "compact the main collection",
         "Drop the indexes, run the server's compact command (its reply is printed)\n"
         "and rebuild the declared indexes.")))

    # index add / delete / deactivate / activate
    index_cmds = _family(commands, "index", "declare, delete, deactivate or activate indexes",
                         "Declare, delete, deactivate or activate the indexes of a managed collection.",
                         "kestrel index add registry people \"age_index=[('age', 1)]\"")
    p = _sub(index_cmds, "add", "create indexes and record them",
             "Create indexes on C in one batch and record them in _manage_C. Each is\n"
             "NAME=TEXT, TEXT an index specification as the Python API takes it.",
             "kestrel index add registry people \"city_age=[('city', 1), ('age', -1)], sparse=True\"")
    _db_coll(p)
    p.add_argument("pairs", nargs="+", type=_pair, metavar="NAME=TEXT")
    p.set_defaults(run=run_add, op=functions.insert_index, what="index", convert=str)
    p = _sub(index_cmds, "delete", "drop one index and its record",
             "Drop one index of C and its record.", "kestrel index delete registry people age_index")
    _db_coll(p)
    p.add_argument("name", metavar="NAME", help="index name")
    p.set_defaults(run=run_named, op=functions.delete_index)
    _simple(index_cmds, "index ", (
        ("deactivate", functions.deactive_index, "drop every index but _id_; the records stay",
         "Drop every index of C but _id_; the index records stay, for 'activate'."),
        ("activate", functions.active_index, "re-create every recorded index",
         "Re-create every index recorded in _manage_C.")))

    # unique and archive-unique add / delete
    for family, insert, delete, label, meaning in (
            ("unique", functions.insert_unique, functions.delete_unique, "unique rule",
             "Documents with equal values in all fields of a unique rule are versions of\n"
             "one entity; the merge keeps the newest. Each rule has an index _unique_NAME."),
            ("archive-unique", functions.insert_archive_unique, functions.delete_archive_unique,
             "archive-unique rule",
             "The refresh keeps, per archive-unique key, the version with the greatest\n"
             "__index__ and moves the others to the archive.")):
        fam_cmds = _family(commands, family, f"declare or remove {label}s",
                           f"Declare or remove {label}s.\n\n{meaning}",
                           f"kestrel {family} add registry people person=national_ID")
        p = _sub(fam_cmds, "add", f"declare {label}s",
                 f"Declare {label}s, each NAME=FIELD,FIELD,... or NAME='[\"FIELD\", ...]'.\n\n{meaning}",
                 f"kestrel {family} add registry people person=national_ID name=name,family")
        _db_coll(p)
        p.add_argument("pairs", nargs="+", type=_pair, metavar="NAME=FIELDS")
        p.set_defaults(run=run_add, op=insert, what=label, convert=_field_list)
        p = _sub(fam_cmds, "delete", f"remove a {label}", f"Remove a {label}.",
                 f"kestrel {family} delete registry people person")
        _db_coll(p)
        p.add_argument("name", metavar="NAME", help="rule name")
        p.set_defaults(run=run_named, op=delete)

    # the document pipeline
    p = _sub(commands, "load", "load documents into the temp companion",
             "Load documents, MongoDB Extended JSON one per line, into _temp_C, in\n"
             "batches. Blank lines are skipped. Each batch is parsed whole before it is\n"
             "sent: a malformed line stops the load with its file and line number and\n"
             "the count of documents loaded before it, and nothing of its batch is sent.\n"
             "On a terminal, stderr shows the documents and bytes loaded so far.",
             "kestrel load registry people people.jsonl\n"
             "kestrel find registry people '{}' | kestrel load other people -")
    _db_coll(p)
    p.add_argument("file", metavar="FILE", help="a JSON Lines file, or - for standard input")
    p.add_argument("--batch", type=_positive, default=DEFAULT_BATCH, metavar="N",
                   help=f"documents per insert (default {DEFAULT_BATCH:,})")
    p.set_defaults(run=run_load, display_render=_render_load)

    p = _sub(commands, "delete", "delete main documents by _id",
             "Delete the documents of C whose _id is one of the ids, each an Extended\n"
             "JSON value: given as arguments, or one per line from a file (- for stdin).",
             "kestrel delete registry people '{\"$oid\": \"65a1b2c3d4e5f60718293a4b\"}' 17 '\"x-9\"'")
    _db_coll(p)
    p.add_argument("ids", nargs="*", type=_id_value, metavar="ID")
    p.add_argument("--from", dest="source", metavar="FILE",
                   help="read ids, one per line, from FILE (- for standard input)")
    p.set_defaults(run=run_delete)

    shown = "\nOn a terminal, stderr shows the documents read and the time elapsed."
    _simple(commands, "", (
        ("merge", functions.temp_to_main, "merge the temp companion into the main collection",
         "Merge _temp_C into C: per unique-rule key the newest document wins and\n"
         "main documents sharing a key are replaced; _temp_C is emptied." + shown),
        ("refresh", functions.refresh_archive, "refresh against the archive-unique rules",
         "Cluster the temp and main documents by the archive-unique rules: the\n"
         "greatest __index__ stays in C, every other version goes to _temp_archive_C." + shown)),
        display_render=_render_scan)

    p = _sub(commands, "find", "find the newest documents in temp and main",
             "Run QUERY (Extended JSON) on _temp_C and C and write the newest versions\n"
             "to stdout, one relaxed Extended JSON document per line. Relaxed mode keeps\n"
             "ObjectIds, dates and binaries, but a 64-bit integer that fits in 32 bits\n"
             "reads back as a 32-bit one: --canonical keeps every type.",
             "kestrel find registry people '{\"age\": {\"$gte\": 30}}' > adults.jsonl")
    _db_coll(p)
    p.add_argument("query", type=_query, metavar="QUERY", help="a query document ('{}' for all)")
    p.add_argument("--canonical", action="store_true",
                   help="write canonical Extended JSON (every number with its type)")
    p.set_defaults(run=run_find)

    # users and roles
    user_cmds = _family(commands, "user", "create, drop or list users",
                        "Create, drop or list the users of a database.",
                        "kestrel user list registry", aliases=("users",))
    p = _sub(user_cmds, "create", "create a user",
             "Create a user in DB. The password is asked for twice, without echo, or read\n"
             "from the environment variable named by --password-env; never give it as\n"
             "an argument. A role is a role name of DB or a document {\"role\": ..., \"db\": ...}.",
             "kestrel user create registry reader --role people_R       # asks for it\n"
             "kestrel user create registry reader --role people_R --password-env READER_PW")
    p.add_argument("db", metavar="DB", help="database (the user's authentication database)")
    p.add_argument("user", metavar="USER", help="user name")
    p.add_argument("--role", dest="roles", action="append", type=_role, default=[],
                   metavar="ROLE", help="a role to grant (repeatable)")
    p.add_argument("--password-env", metavar="VAR",
                   help="read the password from environment variable VAR")
    p.set_defaults(run=run_user_create)
    p = _sub(user_cmds, "drop", "drop a user", "Drop a user from DB.",
             "kestrel user drop registry reader")
    p.add_argument("db", metavar="DB", help="database")
    p.add_argument("user", metavar="USER", help="user name")
    p.set_defaults(run=run_user_drop)
    p = _sub(user_cmds, "list", "list the users of a database",
             "Write the users of DB to stdout, one Extended JSON document per line.",
             "kestrel user list registry")
    p.add_argument("db", metavar="DB", help="database")
    p.set_defaults(run=run_listing, op=users.get_users, field="users")

    role_cmds = _family(commands, "role", "list roles", "List the roles of a database.",
                        "kestrel roles list registry", aliases=("roles",))
    p = _sub(role_cmds, "list", "list the roles of a database with their privileges",
             "Write the roles of DB with their privileges to stdout, one Extended JSON\n"
             "document per line.", "kestrel roles list registry")
    p.add_argument("db", metavar="DB", help="database")
    p.set_defaults(run=run_listing, op=users.get_roles, field="roles")
    return parser


# ---- running ----------------------------------------------------------------------------------

def _title(args: argparse.Namespace) -> str:
    title = f"{args.command} {args.db}.{args.collection}"
    return f"{title} < {Source(args.file).name}" if args.command == "load" else title


def _client(uri: str) -> Any:
    from motor.motor_asyncio import AsyncIOMotorClient
    try:
        return AsyncIOMotorClient(uri)
    except Exception as e:  # a malformed URI; its text may hold a password, so it is not shown
        raise UsageError(f"bad connection URI (--uri or ${URI_ENV}): {e}") from None


async def _run(args: argparse.Namespace) -> None:
    render = getattr(args, "display_render", None)
    display = Display(sys.stderr, _title(args), render) if render else None
    args.display = display
    client = _client(args.uri)
    ticker = asyncio.create_task(display.tick()) if display and display.enabled else None
    try:
        with _Verbosity(args.verbose, sys.stderr, display):
            await args.run(client, args)
    finally:
        if ticker is not None:
            ticker.cancel()
        if display is not None:
            display.clear()
        client.close()


def describe(e: BaseException) -> str:
    text = str(e)
    if isinstance(e, (RuntimeError, CommandError, UsageError)) and text:
        return text
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def report(e: BaseException) -> list[str]:
    """The failure's message, then each cause and each note on a line of its own."""
    lines = [describe(e)]
    seen = {id(e)}
    cause = e.__cause__
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        lines.append("  caused by: " + describe(cause))
        cause = cause.__cause__
    lines += ["  " + note for note in getattr(e, "__notes__", ())]
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    prog = f"kestrel {args.command}" + (f" {args.action}" if getattr(args, "action", None) else "")
    try:
        _prepare(args)
        asyncio.run(_run(args))
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except UsageError as e:
        print(f"{prog}: error: {e}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        # the reader of stdout went away (find | head): stop quietly
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
    except Exception as e:
        lines = report(e)
        print(f"{prog}: {lines[0]}", *lines[1:], sep="\n", file=sys.stderr)
        return EXIT_FAILED
    return 0

