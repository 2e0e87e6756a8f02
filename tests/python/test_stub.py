"""The type stub src/bindings/_morvid.pyi describes the module as it is: the
same public names, the same members in every class, and the same parameters
and defaults as the text signatures the module exposes. A mismatch names the
place and both sides, so whoever changes the module sees what to update in
the stub."""

import ast
import os
import tempfile
import types
from pathlib import Path

import pytest

import _morvid

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "bindings" / "_morvid.pyi"
UPDATE = f"update {STUB.relative_to(ROOT)} to match the module"

# Special methods a class may give beyond every object's own; the ones the
# interpreter supplies to all classes (__repr__, __init__, ...) are not
# compared.
PROTOCOL = {"__enter__", "__exit__", "__iter__", "__next__", "__len__", "__bool__", "__getitem__", "__contains__",
            "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__"}


def unregistered_classes():
    """Classes the module returns but does not name: the stub declares them with a leading underscore."""
    hit = _morvid.brute_force_search([[1.0]], [1], [1.0], k=1)[0]
    with tempfile.TemporaryDirectory() as folder:
        db = _morvid.open_database(os.path.join(folder, "stub.morvid"))
        pages = iter(db.get_nodes_page())
        db.close()
    return {type(hit).__name__: type(hit), type(pages).__name__: type(pages)}


def stub_module():
    return ast.parse(STUB.read_text(encoding="utf-8"), filename=str(STUB))


def decorators(fn):
    return {ast.unparse(d) for d in fn.decorator_list}


def stub_kind(node, top):
    if isinstance(node, ast.FunctionDef):
        if top:
            return "function"
        marks = decorators(node)
        if "staticmethod" in marks:
            return "static method"
        if "property" in marks:
            return "attribute"
        return "method"
    if isinstance(node, ast.ClassDef):
        return "class"
    return "attribute"


def runtime_kind(value):
    if isinstance(value, staticmethod):
        return "static method"
    if isinstance(value, types.BuiltinFunctionType):
        return "function"
    if isinstance(value, (types.GetSetDescriptorType, types.MemberDescriptorType, property)):
        return "attribute"
    if isinstance(value, type):
        return "class"
    return "method"


def stub_members(body, top=False):
    """Name -> (kind, node) of the public declarations of a stub body, and its constructor if any."""
    members, constructor = {}, None
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            name = node.name
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            name = node.target.id
        elif isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            name = node.targets[0].id
        else:
            continue
        if name in ("__new__", "__init__"):
            constructor = node
        elif not name.startswith("_") or name in PROTOCOL:
            if isinstance(node, ast.FunctionDef) and "overload" in decorators(node):
                raise AssertionError(f"{name}: the module has no overloads; the stub should not either")
            members[name] = (stub_kind(node, top), node)
    return members, constructor


def runtime_members(cls):
    out = {}
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in PROTOCOL:
            continue
        out[name] = runtime_kind(value)
    return out


def text_signature(fn, bound):
    """The stub function's parameters as the module writes a text signature: "($self, a, b=None)"."""
    args = fn.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), \
        f"{fn.name}: the module's parameters are all positional-or-keyword"
    params = list(args.args)
    defaults = [None] * (len(params) - len(args.defaults)) + list(args.defaults)
    parts = []
    for i, (p, d) in enumerate(zip(params, defaults)):
        if i == 0 and bound:
            if p.arg in ("self", "cls"):
                if fn.name != "__new__":
                    parts.append("$self")
                continue
        parts.append(p.arg if d is None else f"{p.arg}={ast.unparse(d)}")
    return "(" + ", ".join(parts) + ")"


def compare_members(owner, module_side, stub_side):
    problems = []
    for name in sorted(module_side.keys() - stub_side.keys()):
        problems.append(f"{owner}{name} ({module_side[name]}) is in the module but not in the stub")
    for name in sorted(stub_side.keys() - module_side.keys()):
        problems.append(f"{owner}{name} ({stub_side[name][0]}) is in the stub but not in the module")
    for name in sorted(module_side.keys() & stub_side.keys()):
        if module_side[name] != stub_side[name][0]:
            problems.append(f"{owner}{name} is a {module_side[name]} in the module, a {stub_side[name][0]} in the stub")
    return problems


def compare_signature(where, runtime_obj, stub_fn, bound):
    want = getattr(runtime_obj, "__text_signature__", None)
    if want is None or stub_fn is None:
        return []
    got = text_signature(stub_fn, bound)
    return [] if got == want else [f"{where}: the module's signature is {want}, the stub's {got}"]


def fail_with(problems):
    if problems:
        pytest.fail(f"the stub does not match the module ({UPDATE}):\n  " + "\n  ".join(problems), pytrace=False)


STUB_TOP, _ = stub_members(stub_module().body, top=True)
STUB_CLASSES = {n.name: n for n in stub_module().body if isinstance(n, ast.ClassDef)}
CLASSES = {name: getattr(_morvid, name) for name in _morvid.__all__ if isinstance(getattr(_morvid, name), type)}
CLASSES.update({"_" + name: cls for name, cls in unregistered_classes().items()})


def sample_instance(cls):
    """An instance of a class whose constructor needs no argument, or of a profile."""
    if cls is _morvid.RuntimeProfile:
        return _morvid.recommended_safe_profile()
    signature = cls.__text_signature__
    if signature is None or any("=" not in p for p in signature.strip("()").split(", ") if p):
        return None
    return cls()


def stub_all():
    for node in stub_module().body:
        if isinstance(node, ast.Assign) and [ast.unparse(t) for t in node.targets] == ["__all__"]:
            return ast.literal_eval(node.value)
    return None


def test_the_stub_names_what_the_module_names():
    public = {n: runtime_kind(getattr(_morvid, n)) for n in dir(_morvid) if not n.startswith("_")}
    assert set(public) == set(_morvid.__all__)
    problems = compare_members("_morvid.", public, STUB_TOP)
    if stub_all() != _morvid.__all__:
        problems.append(f"__all__ differs: the module's is {_morvid.__all__}")
    for name, cls in unregistered_classes().items():
        if "_" + name not in STUB_CLASSES:
            problems.append(f"_{name}: the stub has no class for the unnamed {name} that the module returns")
    for name in sorted(public.keys() & STUB_TOP.keys()):
        if public[name] == "function":
            problems += compare_signature(f"_morvid.{name}", getattr(_morvid, name), STUB_TOP[name][1], bound=False)
    fail_with(problems)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_each_class_has_the_members_and_signatures_of_the_module(name):
    cls = CLASSES[name]
    if name not in STUB_CLASSES:
        pytest.fail(f"class {name} is not in the stub ({UPDATE})", pytrace=False)
    members, constructor = stub_members(STUB_CLASSES[name].body)
    problems = compare_members(f"{name}.", runtime_members(cls), members)

    # A class with a constructor carries its parameters as the class's text signature.
    if cls.__text_signature__ is None and constructor is not None:
        problems.append(f"{name}: the module has no constructor for it, the stub declares one")
    elif cls.__text_signature__ is not None and constructor is None:
        problems.append(f"{name}: the module's constructor {cls.__text_signature__} is missing in the stub")
    elif constructor is not None:
        problems += compare_signature(f"{name}.{constructor.name}", cls, constructor, bound=True)

    # The stub writes a settable attribute as a plain annotation and a
    # read-only one as a property; checked where an instance is at hand.
    instance = sample_instance(cls)
    if instance is not None:
        for member, (kind, node) in sorted(members.items()):
            if kind != "attribute" or member not in vars(cls):
                continue
            try:
                setattr(instance, member, getattr(instance, member))
                settable = True
            except AttributeError:
                settable = False
            if settable != isinstance(node, ast.AnnAssign):
                problems.append(f"{name}.{member} is {'settable' if settable else 'read-only'} in the module, "
                                f"{'read-only' if settable else 'settable'} in the stub")

    # Special methods the interpreter wraps (__len__, __lt__, ...) have its own
    # signatures; the module's own methods carry their text signatures.
    for member, (kind, node) in sorted(members.items()):
        value = vars(cls).get(member)
        if kind in ("method", "static method") and value is not None \
                and not isinstance(value, types.WrapperDescriptorType):
            problems += compare_signature(f"{name}.{member}", getattr(cls, member), node, bound=kind == "method")
    fail_with(problems)


def test_every_declaration_in_the_stub_is_typed():
    problems = []
    for node in ast.walk(stub_module()):
        if isinstance(node, ast.FunctionDef):
            if node.returns is None:
                problems.append(f"line {node.lineno}: {node.name} has no return type")
            for i, arg in enumerate(node.args.args):
                if arg.annotation is None and not (i == 0 and arg.arg in ("self", "cls")):
                    problems.append(f"line {node.lineno}: {node.name}({arg.arg}) has no type")
    fail_with(problems)


def test_the_build_carries_the_stub_beside_the_module():
    built = Path(_morvid.__file__).parent / "_morvid-stubs"
    assert (built / "__init__.pyi").read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")
    assert (built / "py.typed").exists()
