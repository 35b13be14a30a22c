"""The type stubs the wheel installs (the stub-only package kestro-stubs) against
the module as it runs: the same names, members, signatures, bases and
docstrings; a strict type check of a script using the module; and stubtest,
the standard check of stubs against the runtime."""
import ast
import inspect
import pathlib
import subprocess
import sys
import textwrap

import pytest

import kestro


def stub_file():
    return pathlib.Path(kestro.__file__).parent / "kestro-stubs" / "__init__.pyi"


@pytest.fixture(scope="module")
def stub():
    path = stub_file()
    assert path.is_file(), f"no stubs installed at {path}"
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


def decorators(node):
    return [ast.unparse(d) for d in node.decorator_list]


def stub_parameters(node, drop_first):
    """(name, kind, default text) of each parameter of a stub def."""
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs and args.kwarg is None, node.name
    defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    out = [(a.arg, "plain", d) for a, d in zip(args.args, defaults)]
    if drop_first:
        out = out[1:]
    if args.vararg is not None:
        out.append((args.vararg.arg, "star", None))
    return out


def runtime_parameters(obj, drop_first):
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "plain", inspect.Parameter.VAR_POSITIONAL: "star",
             inspect.Parameter.POSITIONAL_ONLY: "positional only", inspect.Parameter.KEYWORD_ONLY: "keyword only"}
    params = list(inspect.signature(obj).parameters.values())
    if drop_first:
        params = params[1:]
    return [(p.name, kinds.get(p.kind, "?"),
             None if p.default is inspect.Parameter.empty else repr(p.default)) for p in params]


def stub_members(node):
    """name -> (kind, def node) of a stub class."""
    out = {}
    for item in node.body:
        if not isinstance(item, ast.FunctionDef):
            continue
        marks = decorators(item)
        if "property" in marks:
            out[item.name] = ("getter", item)
        elif "staticmethod" in marks:
            out[item.name] = ("static", item)
        elif item.name == "__new__":
            out[item.name] = ("constructor", item)
        else:
            out[item.name] = ("method", item)
    return out


def runtime_members(cls):
    """name -> (kind, object) of what a class of the module itself defines."""
    out = {}
    for name, value in vars(cls).items():
        kind = type(value).__name__
        if name in ("__weakref__", "__dict__"):
            continue
        if kind == "getset_descriptor":
            out[name] = ("getter", value)
        elif kind == "method_descriptor":
            out[name] = ("method", value)
        elif isinstance(value, staticmethod):
            out[name] = ("static", value.__func__)
        elif name == "__new__":
            out[name] = ("constructor", cls)
        elif kind == "wrapper_descriptor":  # a slot such as __repr__
            out[name] = ("method", value)
    return out


def test_the_stub_declares_exactly_the_module_names(stub):
    names = set(kestro.__all__)
    assert sorted(names - set(stub)) == [], "names of the module that the stub lacks"
    assert sorted(set(stub) - names) == [], "names the stub declares that the module does not have"


def public_classes():
    return [n for n in kestro.__all__ if isinstance(getattr(kestro, n), type)]


def public_functions():
    return [n for n in kestro.__all__ if not isinstance(getattr(kestro, n), type)]


@pytest.mark.parametrize("name", public_classes())
def test_each_class_matches_the_module(stub, name):
    cls = getattr(kestro, name)
    if name not in stub:
        pytest.fail(f"the stub has no class {name}")
    node = stub[name]
    assert isinstance(node, ast.ClassDef)
    assert [ast.unparse(b).removeprefix("builtins.") for b in node.bases] == [b.__name__ for b in cls.__bases__
                                                                              if b is not object]
    assert ast.get_docstring(node, clean=False) == cls.__doc__

    runtime, declared = runtime_members(cls), stub_members(node)
    assert sorted(set(runtime) - set(declared)) == [], f"members of {name} that the stub lacks"
    assert sorted(set(declared) - set(runtime)) == [], f"members the stub gives {name} that it does not have"
    for member, (kind, obj) in runtime.items():
        stub_kind, item = declared[member]
        assert stub_kind == kind, member
        if kind == "getter":
            assert ast.get_docstring(item, clean=False) == obj.__doc__, member
            continue
        # self (and cls of __new__) are the stub's own; the class's
        # signature leaves cls out already.
        assert (stub_parameters(item, kind != "static")
                == runtime_parameters(obj, kind == "method")), member
        if kind != "constructor" and type(obj).__name__ != "wrapper_descriptor":
            assert ast.get_docstring(item, clean=False) == obj.__doc__, member


@pytest.mark.parametrize("name", public_functions())
def test_each_function_matches_the_module(stub, name):
    fn = getattr(kestro, name)
    if name not in stub:
        pytest.fail(f"the stub has no function {name}")
    node = stub[name]
    assert isinstance(node, ast.FunctionDef)
    assert stub_parameters(node, False) == runtime_parameters(fn, False)
    assert ast.get_docstring(node, clean=False) == fn.__doc__


def test_type_hints(stub):
    session = stub_members(stub["Session"])
    caps = stub_members(stub["Capabilities"])

    def result(member):
        return ast.unparse(member[1].returns)

    assert result(session["capabilities"]) == "Capabilities"
    assert result(session["nikon_profile"]) == "typing.Optional[builtins.bytes]"
    assert result(caps["model"]) == "typing.Optional[builtins.str]"
    assert result(caps["thumbnail_dpi"]) == "tuple[builtins.int, builtins.int]"
    assert result(caps["interleavings"]) == "builtins.list[builtins.str]"
    assert ast.unparse(stub["list_devices"].returns) == "builtins.list[Device]"
    exit_args = session["__exit__"][1].args.vararg
    assert exit_args.arg == "_args" and ast.unparse(exit_args.annotation) == "typing.Any"
    level = stub["init_logging"].args
    assert ast.unparse(level.args[0].annotation) == "typing.Optional[builtins.str]"
    # None on an instance a program makes by calling the class.
    attributes = {item.target.id: ast.unparse(item.annotation) for item in stub["UnsupportedError"].body
                  if isinstance(item, ast.AnnAssign)}
    assert attributes == {"op": "typing.Optional[builtins.str]", "reason": "typing.Optional[builtins.str]"}


@pytest.mark.skipif(not hasattr(kestro.Session, "scan_frame"), reason="the module has no scan_frame yet")
def test_scan_frame_hints(stub):
    scan = stub_members(stub["Session"])["scan_frame"][1]
    args = {a.arg: a for a in scan.args.args}
    defaults = dict(zip([a.arg for a in scan.args.args][-len(scan.args.defaults):],
                        [ast.unparse(d) for d in scan.args.defaults]))
    assert ast.unparse(args["focus"].annotation) == (
        "typing.Optional[typing.Union[builtins.int, tuple[builtins.float, builtins.float], "
        "typing.Literal['auto', 'hold']]]")
    assert defaults["focus"] == "None"
    assert defaults["samples"] == "1"
    assert defaults["lock_white_balance"] == "True"


GOOD_SCRIPT = '''
import kestro

def main() -> None:
    kestro.init_logging("debug")
    for device in kestro.list_devices():
        where: str = device.location
        with kestro.Session.open(device) as session:
            caps: kestro.Capabilities = session.capabilities
            low, high = caps.x_dpi_range
            span: int = high - low + caps.optical_dpi + caps.max_samples
            names: list[str] = caps.interleavings
            model: str | None = caps.model
            locks: bool = kestro.Capabilities.locks_white_balance(film="negative") and caps.multi_line
            profile: bytes | None = session.nikon_profile("positive")
            session.autofocus(1, 2, color=None)
            session.focus_to(caps.focus_range[0])
            position: int = session.focus_position()
            print(where, span, names, model, locks, profile, position, session.media_loaded())
    try:
        kestro.Session("usb:1-2").close()
    except kestro.DeviceBusy as busy:
        error: kestro.TransientError = busy
        print(error)
    except kestro.UnsupportedError as unsupported:
        if unsupported.op is not None and unsupported.reason is not None:
            what: str = unsupported.op + unsupported.reason
            print(what)
    except kestro.ScannerError as failed:
        print(failed)
'''

BAD_SCRIPT = '''
import kestro

def main(session: kestro.Session) -> None:
    dpi: str = session.capabilities.optical_dpi
    session.focus_to("far")
    kestro.Capabilities.locks_white_balance(3)

class Mine(kestro.Session):
    pass
'''


def mypy(tmp_path, script):
    pytest.importorskip("mypy")
    path = tmp_path / "script.py"
    path.write_text(textwrap.dedent(script))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path)],
                          capture_output=True, text=True, cwd=tmp_path)


def test_strict_type_check_of_a_script(tmp_path):
    run = mypy(tmp_path, GOOD_SCRIPT)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_type_checker_sees_the_hints(tmp_path):
    run = mypy(tmp_path, BAD_SCRIPT)
    assert run.returncode == 1, run.stdout + run.stderr
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["5", "6", "7", "9"], run.stdout


def test_stubtest_finds_the_stubs_true_to_the_module(tmp_path):
    """The standard checker of stubs against the module as it runs: every
    name, signature and class (final where it cannot be subclassed), and
    __all__. Any error it reports fails."""
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "kestro"],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Success: no issues found" in run.stdout, run.stdout
