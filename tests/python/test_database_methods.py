"""The Database methods of transactions, nodes, edges, properties, names and
labels: argument errors, error prefixes, and writes read back through the
module."""
import inspect
import threading

import pytest

import _morvid as m

P = m.PropValue

# Every registered data method with valid arguments.
CALLS = [
    ("begin", ()), ("begin_bulk", ()), ("commit", ()), ("rollback", ()), ("has_transaction", ()),
    ("commit_with_token", ()), ("create_node", ("k",)), ("delete_node", (1,)), ("node_exists", (1,)),
    ("batch_create_nodes", ([("k", [])],)), ("create_nodes_batch", (["k"],)), ("add_edges_batch", ([(1, 2, 3)],)),
    ("add_edges_with_props_batch", ([(1, 2, 3, [])],)), ("upsert_node_by_id", (1, [])),
    ("add_edge", (1, 2, 3)), ("add_edge_by_name", (1, "t", 3)), ("delete_edge", (1, 2, 3)),
    ("upsert_edge", (1, 2, 3, [])), ("edge_exists", (1, 2, 3)),
    ("set_node_prop", (1, 1, P.int(1))), ("set_node_prop_by_name", (1, "k", P.int(1))), ("get_node_prop", (1, 1)),
    ("delete_node_prop", (1, 1)), ("set_edge_prop", (1, 2, 3, 1, P.int(1))),
    ("set_edge_prop_by_name", (1, 2, 3, "k", P.int(1))), ("get_edge_prop", (1, 2, 3, 1)),
    ("delete_edge_prop", (1, 2, 3, 1)), ("get_node_prop_string", (1, 1)), ("get_node_prop_int", (1, 1)),
    ("get_node_prop_float", (1, 1)), ("get_node_prop_bool", (1, 1)),
    ("get_or_create_label", ("a",)), ("get_label_id", ("a",)), ("get_label_name", (1,)),
    ("get_or_create_etype", ("a",)), ("get_etype_id", ("a",)), ("get_etype_name", (1,)),
    ("get_or_create_propkey", ("a",)), ("get_propkey_id", ("a",)), ("get_propkey_name", (1,)),
    ("define_label", ("a",)), ("add_node_label", (1, 1)), ("add_node_label_by_name", (1, "a")),
    ("remove_node_label", (1, 1)), ("node_has_label", (1, 1)), ("get_node_labels", (1,)),
]

# Argument errors: raised before the lock, so also on a closed database.
ARGUMENT_ERRORS = [
    ("create_node", (5,), TypeError, r"^argument 'key': 'int' object cannot be converted to 'str'$"),
    ("node_exists", ("1",), TypeError, r"^argument 'node_id': "),
    ("node_exists", (2**63,), OverflowError, None),
    ("add_edge", (1, 2), TypeError, r"^Database\.add_edge\(\) missing 1 required positional argument: 'dst'$"),
    ("add_edge", (1, 2**32, 3), OverflowError, r"^argument 'etype': int 4294967296 out of range for an unsigned 32-bit integer$"),
    ("add_edge", (1, -1, 3), OverflowError, None),
    ("set_node_prop", (1, 1, 5), TypeError, r"^argument 'value': 'int' object cannot be converted to 'PropValue'$"),
    ("set_node_prop", (1, -1, P.int(1)), OverflowError, None),
    ("set_edge_prop", (1, "2", 3, 1, P.int(1)), TypeError, r"^argument 'etype': "),
    ("get_label_name", ("x",), TypeError, r"^argument 'id': "),
    ("get_label_id", (1,), TypeError, r"^argument 'name': 'int' object cannot be converted to 'str'$"),
    ("add_node_label", (1, 2**32), OverflowError, r"^argument 'label_id': int 4294967296 out of range for an unsigned 32-bit integer$"),
    ("begin", (1,), TypeError, r"^argument 'read_only': 'int' object cannot be converted to 'bool'$"),
    ("begin", (True, True), TypeError, r"^Database\.begin\(\) takes from 0 to 1 positional arguments but 2 were given$"),
    ("create_nodes_batch", ("xy",), TypeError, r"^argument 'keys': 'str' object cannot be converted to 'list'$"),
    ("create_nodes_batch", (["x", 3],), TypeError, r"^argument 'keys': "),
    ("add_edges_batch", ([(1, 2)],), ValueError, r"^expected tuple of length 3, but got tuple of length 2$"),
    ("add_edges_batch", ("ab",), TypeError, r"^argument 'edges': 'str' object cannot be converted to 'list'$"),
    ("add_edges_batch", ([[1, 2, 3]],), TypeError, r"^argument 'edges': "),
    ("add_edges_batch", ([(1, -1, 3)],), OverflowError, None),
    ("add_edges_with_props_batch", ([(1, 2, 3, [(1, 5)])],), TypeError, r"^argument 'edges': "),
    ("add_edges_with_props_batch", ([(1, 2, 3, [(1,)])],), ValueError,
     r"^expected tuple of length 2, but got tuple of length 1$"),
    ("batch_create_nodes", ([(None, [])],), TypeError, r"^argument 'input_nodes': "),
    ("batch_create_nodes", ([("k",)],), ValueError, r"^expected tuple of length 2, but got tuple of length 1$"),
    ("upsert_edge", (1, 2, 3, "ab"), TypeError, r"^argument 'props': 'str' object cannot be converted to 'list'$"),
    ("upsert_edge", (1, 2, 3, [[1, None]]), TypeError, r"^argument 'props': "),
    ("upsert_node_by_id", (1, [(1,)]), ValueError, r"^expected tuple of length 2, but got tuple of length 1$"),
    ("upsert_node_by_id", (1, [(2**32, None)]), OverflowError, None),
    ("upsert_node_by_id", (1, [(1, 5)]), TypeError, r"^argument 'props': .*'PropValue'$"),
    # A node id is a non-negative int: never wrapped to an id near 2^64, and True is no id.
    ("add_edge", (1, 1, -5), OverflowError, r"^argument 'dst': can't convert negative int to unsigned$"),
    ("delete_node", (-1,), OverflowError, r"^argument 'node_id': can't convert negative int to unsigned$"),
    ("delete_node", (True,), TypeError, r"^argument 'node_id': 'bool' object cannot be converted to 'int'$"),
    ("add_edges_batch", ([(1, 1, -3)],), OverflowError, r"^argument 'edges': can't convert negative int to unsigned$"),
    ("add_edges_batch", ([(False, 1, 3)],), TypeError, r"^argument 'edges': 'bool' object cannot be converted to 'int'$"),
    ("add_edges_with_props_batch", ([(1, 1, -3, [])],), OverflowError, r"^argument 'edges': can't convert negative"),
    ("traverse", (1, -1), OverflowError, r"^argument 'max_depth': can't convert negative int to unsigned$"),
    ("traverse_multi_count", ([1, -2], []), OverflowError,
     r"^argument 'start_ids': can't convert negative int to unsigned$"),
]


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("name, args, error, text", ARGUMENT_ERRORS)
def test_argument_errors(db, closed, name, args, error, text):
    if closed:
        db.close()
    with pytest.raises(error, match=text):
        getattr(db, name)(*args)
    if not closed:
        assert not db.has_transaction()


def test_keyword_arguments(db):
    assert db.begin(read_only=True) > 0
    db.rollback()
    with pytest.raises(TypeError, match=r"^Database\.node_exists\(\) got an unexpected keyword argument 'id'$"):
        db.node_exists(id=1)
    with pytest.raises(TypeError, match=r"^Database\.node_exists\(\) got multiple values for argument 'node_id'$"):
        db.node_exists(1, node_id=1)
    with pytest.raises(TypeError):
        db.commit(1)


@pytest.mark.parametrize("name, args", CALLS)
def test_every_method_reports_a_closed_database(db, name, args):
    db.close()
    with pytest.raises(RuntimeError, match="^Database is closed$"):
        getattr(db, name)(*args)


def test_a_method_on_another_object_is_refused(db):
    with pytest.raises(TypeError):
        m.Database.create_node(object())


# --- transactions ---------------------------------------------------------

def test_transaction_lifecycle(db):
    assert db.has_transaction() is False
    txid = db.begin()
    assert isinstance(txid, int) and db.has_transaction()
    with pytest.raises(RuntimeError, match="^Failed to begin transaction: Transaction already in progress$"):
        db.begin()
    with pytest.raises(RuntimeError, match="^Failed to begin bulk transaction: Transaction already in progress$"):
        db.begin_bulk()
    assert db.commit() is None and not db.has_transaction()
    for name, prefix in [("commit", "Failed to commit"), ("commit_with_token", "Failed to commit"),
                         ("rollback", "Failed to rollback")]:
        with pytest.raises(RuntimeError, match=f"^{prefix}: No active transaction$"):
            getattr(db, name)()
    db.begin()
    assert db.commit_with_token() is None  # not a replication primary
    db.begin_bulk()
    db.rollback()
    assert not db.has_transaction()


def test_transactions_belong_to_the_calling_thread(db):
    db.begin()
    seen = {}

    def other():
        seen["has"] = db.has_transaction()
        seen["txid"] = db.begin()
        seen["node"] = db.create_node("other")
        db.commit()

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert seen["has"] is False
    assert db.has_transaction()
    assert db.node_exists(seen["node"])
    db.rollback()


def test_a_transaction_left_by_an_ending_thread_is_rolled_back(db):
    def leave_open():
        db.begin()
        db.create_node("abandoned")

    thread = threading.Thread(target=leave_open)
    thread.start()
    thread.join()
    assert not db.node_exists(1)
    db.begin()
    node = db.create_node()
    db.commit()
    assert db.node_exists(node)


# --- writes need a write transaction --------------------------------------

WRITES = [
    ("create_node", ("a",), "Failed to create node"),
    ("delete_node", (1,), "Failed to delete node"),
    ("create_nodes_batch", (["a"],), "Failed to create nodes"),
    ("add_edges_batch", ([(1, 2, 3)],), "Failed to add edges"),
    ("add_edges_with_props_batch", ([(1, 2, 3, [(1, P.int(1))])],), "Failed to add edges"),
    ("add_edge", (1, 7, 2), "Failed to add edge"),
    ("delete_edge", (1, 7, 2), "Failed to delete edge"),
    ("upsert_node_by_id", (9, []), "Failed to create node"),
    ("upsert_edge", (1, 2, 3, []), "Failed to upsert edge"),
    ("set_node_prop", (1, 1, P.int(5)), "Failed to set property"),
    ("delete_node_prop", (1, 1), "Failed to delete property"),
    ("set_edge_prop", (1, 2, 3, 1, P.int(5)), "Failed to set edge property"),
    ("delete_edge_prop", (1, 2, 3, 1), "Failed to delete edge property"),
    ("define_label", ("a",), "Failed to define label"),
    ("add_node_label", (1, 1), "Failed to add label"),
    ("remove_node_label", (1, 1), "Failed to remove label"),
]


@pytest.mark.parametrize("name, args, prefix", WRITES)
def test_writes_need_a_write_transaction(db, name, args, prefix):
    with pytest.raises(RuntimeError, match=f"^{prefix}: No active transaction$"):
        getattr(db, name)(*args)
    db.begin(read_only=True)
    with pytest.raises(RuntimeError, match=f"^{prefix}: Database is read-only$"):
        getattr(db, name)(*args)
    assert db.has_transaction()  # a failed write leaves the transaction open
    db.rollback()


@pytest.mark.parametrize("name, args, prefix, lookup", [
    ("add_edge_by_name", (1, "follows", 2), "Failed to add edge", "get_etype_id"),
    ("set_node_prop_by_name", (1, "weight", P.float(1.5)), "Failed to set property", "get_propkey_id"),
    ("set_edge_prop_by_name", (1, 2, 3, "weight", P.float(1.5)), "Failed to set edge property", "get_propkey_id"),
    ("add_node_label_by_name", (1, "person"), "Failed to add label", "get_label_id"),
])
def test_a_by_name_write_keeps_its_new_name_when_it_fails(db, name, args, prefix, lookup):
    with pytest.raises(RuntimeError, match=f"^{prefix}: No active transaction$"):
        getattr(db, name)(*args)
    new_name = next(a for a in args if isinstance(a, str))
    assert getattr(db, lookup)(new_name) == 1


# --- writes and reads -----------------------------------------------------

def test_nodes(db):
    db.begin()
    assert db.create_node() == 1
    assert db.create_node("a") == 2
    assert db.create_node(None) == 3
    assert db.node_exists(2) and not db.node_exists(4) and not db.node_exists(2**63 - 1)
    assert db.delete_node(3) is None
    assert db.delete_node(99) is None  # no existence test
    assert not db.node_exists(3)
    assert db.create_nodes_batch(["x", None, "y"]) == [4, 5, 6]
    assert db.create_nodes_batch([]) == []
    db.commit()
    assert db.create_nodes_batch(()) == []  # an empty batch needs no transaction
    assert [db.node_exists(i) for i in range(1, 7)] == [True, True, False, True, True, True]


def test_edges(db):
    db.begin()
    db.create_nodes_batch([None] * 5)
    assert db.add_edge(1, 7, 2) is None
    assert db.edge_exists(1, 7, 2) and not db.edge_exists(2, 7, 1)
    db.add_edge_by_name(1, "follows", 2)
    follows = db.get_etype_id("follows")
    assert db.edge_exists(1, follows, 2)
    assert db.delete_edge(1, 7, 2) is None
    assert db.delete_edge(5, 5, 5) is None
    assert not db.edge_exists(1, 7, 2)
    # An endpoint that is no node refuses the whole batch.
    with pytest.raises(RuntimeError, match="^Failed to add edges: Node not found: 9223372036854775807$"):
        db.add_edges_batch([(3, 1, 4), (2**63 - 1, 1, 3)])
    assert not db.edge_exists(3, 1, 4) and not db.edge_exists(2**63 - 1, 1, 3)
    db.add_edges_batch([(3, 1, 4), (5, 1, 3)])
    assert db.edge_exists(3, 1, 4) and db.edge_exists(5, 1, 3)
    db.add_edges_with_props_batch([(4, 2, 5, [(1, P.string("w")), (2, P.int(3))])])
    assert db.get_edge_prop(4, 2, 5, 1).value() == "w"
    assert db.add_edges_batch([]) is None and db.add_edges_with_props_batch([]) is None
    db.commit()
    assert db.edge_exists(4, 2, 5) and db.get_edge_prop(4, 2, 5, 2).value() == 3


def test_node_properties(db):
    db.begin()
    node = db.create_node("n")
    db.set_node_prop(node, 7, P.string("a"))
    db.set_node_prop(node, 7, P.int(2))
    value = db.get_node_prop(node, 7)
    assert (value.prop_type, value.int_value) == ("int", 2)
    typed = [db.get_node_prop_string(node, 7), db.get_node_prop_int(node, 7), db.get_node_prop_float(node, 7),
             db.get_node_prop_bool(node, 7)]
    assert typed == [None, 2, None, None]
    db.set_node_prop(node, 8, P.null())
    assert db.get_node_prop(node, 8).prop_type == "null"
    assert [db.get_node_prop_string(node, 8), db.get_node_prop_int(node, 8)] == [None, None]
    db.set_node_prop(node, 9, P.bool(True))
    assert db.get_node_prop_bool(node, 9) is True and db.get_node_prop_int(node, 9) is None
    db.set_node_prop(node, 10, P.float(0.5))
    assert db.get_node_prop_float(node, 10) == 0.5 and db.get_node_prop_int(node, 10) is None
    db.set_node_prop(node, 11, P.vector([0.1, 1e300]))
    assert db.get_node_prop(node, 11).vector_value == [0.10000000149011612, float("inf")]
    db.delete_node_prop(node, 7)
    assert db.get_node_prop(node, 7) is None
    with pytest.raises(RuntimeError, match="^Failed to set property: Node not found: 999$"):
        db.set_node_prop(999, 1, P.int(1))
    db.set_node_prop_by_name(node, "weight", P.float(1.5))
    weight = db.get_propkey_id("weight")
    db.commit()
    assert db.get_node_prop_float(node, weight) == 1.5
    assert db.get_node_prop(node, 7) is None and db.get_node_prop(12345, 1) is None


def test_edge_properties(db):
    db.begin()
    db.create_nodes_batch([None] * 3)
    db.add_edge(1, 2, 3)
    db.set_edge_prop(1, 2, 3, 9, P.string("x"))
    db.set_edge_prop_by_name(1, 2, 3, "since", P.int(2020))
    since = db.get_propkey_id("since")
    assert db.get_edge_prop(1, 2, 3, 9).string_value == "x"
    db.delete_edge_prop(1, 2, 3, 9)
    assert db.get_edge_prop(1, 2, 3, 9) is None
    assert db.delete_edge_prop(7, 7, 7, 7) is None
    db.commit()
    assert db.get_edge_prop(1, 2, 3, since).int_value == 2020
    assert db.get_edge_prop(3, 2, 1, since) is None


def test_name_dictionaries(db):
    assert [db.get_or_create_label("a"), db.get_or_create_label("b"), db.get_or_create_label("a")] == [1, 2, 1]
    assert db.get_or_create_label("c") == 3
    assert [db.get_or_create_etype("a"), db.get_or_create_propkey("a")] == [1, 1]
    assert [db.get_label_id("b"), db.get_label_id("B"), db.get_label_id("zz")] == [2, None, None]
    assert [db.get_label_name(1), db.get_label_name(0), db.get_label_name(99)] == ["a", None, None]
    assert [db.get_etype_name(1), db.get_etype_name(2), db.get_propkey_name(1)] == ["a", None, "a"]
    with pytest.raises(RuntimeError, match="^Invalid schema: label name must not be empty$"):
        db.get_or_create_label("")  # a snapshot's name table cannot hold it
    db.begin(read_only=True)
    assert db.get_or_create_etype("b") == 2  # needs no write transaction
    db.rollback()


@pytest.mark.parametrize("create, kind", [
    (lambda db: db.get_or_create_label(""), "label"),
    (lambda db: db.get_or_create_etype(""), "edge type"),
    (lambda db: db.get_or_create_propkey(""), "property key"),
    (lambda db: db.define_label(""), "label"),
    (lambda db: db.add_node_label_by_name(1, ""), "label"),
    (lambda db: db.add_edge_by_name(1, "", 2), "edge type"),
    (lambda db: db.set_node_prop_by_name(1, "", P.int(1)), "property key"),
    (lambda db: db.set_edge_prop_by_name(1, 1, 2, "", P.int(1)), "property key"),
], ids=["label", "etype", "propkey", "define_label", "label_by_name", "edge_by_name", "node_prop_by_name",
        "edge_prop_by_name"])
def test_the_empty_name_is_refused_and_no_name_changes_at_a_checkpoint(tmp_path, create, kind):
    # A snapshot's name tables store the empty name as "no name": accepted,
    # it was lost at the first checkpoint.
    path = str(tmp_path / "names.morvid")
    db = m.open_database(path)
    db.begin()
    db.create_node(), db.create_node()
    db.add_edge(1, db.get_or_create_etype("E"), 2)
    db.commit()
    names = [db.get_or_create_label("L"), db.get_or_create_propkey("P")]
    db.begin()
    with pytest.raises(RuntimeError, match=f"Invalid schema: {kind} name must not be empty$"):
        create(db)
    db.commit()

    def state(d):
        return ([d.get_label_id(""), d.get_etype_id(""), d.get_propkey_id("")],
                [d.get_label_id("L"), d.get_etype_id("E"), d.get_propkey_id("P")], d.get_label_name(3))

    expected = ([None, None, None], [names[0], 1, names[1]], None)
    assert state(db) == expected
    db.checkpoint()
    assert state(db) == expected
    db.close()
    db = m.open_database(path)
    assert state(db) == expected
    db.close()


def test_define_label(db):
    with pytest.raises(RuntimeError, match="^Failed to define label: No active transaction$"):
        db.define_label("a")
    known = db.get_or_create_label("known")
    db.begin()
    assert db.define_label("known") == known
    fresh = db.define_label("fresh")
    db.rollback()
    assert db.get_label_id("fresh") == fresh  # names are not transactional


def test_node_labels(db):
    db.begin()
    node = db.create_node()
    for label in (13, 11, 12, 11):
        db.add_node_label(node, label)
    assert db.get_node_labels(node) == [11, 12, 13]
    assert all(db.node_has_label(node, label) for label in (11, 12, 13))
    db.remove_node_label(node, 12)
    assert db.remove_node_label(node, 42) is None
    assert db.get_node_labels(node) == [11, 13] and not db.node_has_label(node, 12)
    db.add_node_label_by_name(node, "person")
    person = db.get_label_id("person")
    db.commit()
    assert db.get_node_labels(node) == [person, 11, 13]
    assert db.get_node_labels(999) == [] and not db.node_has_label(999, 1)


def test_writes_survive_a_reopen(tmp_path):
    path = str(tmp_path / "x")
    db = m.open_database(path)
    db.begin()
    a = db.create_node("a")
    b = db.create_node("b")
    db.add_edge_by_name(a, "knows", b)
    db.set_node_prop_by_name(a, "age", P.int(41))
    db.add_node_label_by_name(a, "person")
    db.commit()
    db.begin()
    c = db.create_node("uncommitted")
    db.rollback()
    lonely = db.get_or_create_label("lonely")  # logged on its own
    db.close()

    db = m.open_database(path)
    knows, age, person = db.get_etype_id("knows"), db.get_propkey_id("age"), db.get_label_id("person")
    assert None not in (knows, age, person)
    assert db.edge_exists(a, knows, b)
    assert db.get_node_prop_int(a, age) == 41
    assert db.get_node_labels(a) == [person]
    assert not db.node_exists(c)
    assert db.get_label_id("lonely") == lonely
    db.begin()
    assert db.create_node() > c  # no id is handed out twice
    db.commit()
    db.close()


# Every parameter of a Database method that takes a node id, by its name.
NODE_ID_PARAMETERS = {"node_id", "src", "dst", "source", "target"}


def node_id_slots():
    for name in sorted(dir(m.Database)):
        if name.startswith("_"):
            continue
        try:
            parameters = list(inspect.signature(getattr(m.Database, name)).parameters.values())[1:]
        except (TypeError, ValueError):
            continue
        for i, p in enumerate(parameters):
            if p.name in NODE_ID_PARAMETERS:
                required_after = [q for q in parameters[i + 1:] if q.default is inspect.Parameter.empty]
                yield name, i, p.name, len(required_after)


SLOTS = list(node_id_slots())
before = {name: list(inspect.signature(getattr(m.Database, name)).parameters)[1:] for name, *_ in SLOTS}


@pytest.mark.parametrize("bad, error, text", [
    (-5, OverflowError, "can't convert negative int to unsigned"),
    (-(2**63), OverflowError, "can't convert negative int to unsigned"),
    (True, TypeError, "'bool' object cannot be converted to 'int'"),
], ids=["-5", "-2^63", "True"])
def test_every_node_id_parameter_refuses_what_is_no_id(db, bad, error, text):
    """Arguments convert in order before the lock: the earlier ones get valid
    ids, the later required ones a placeholder that is never reached."""
    assert len(SLOTS) > 40
    db.close()
    for name, position, parameter, later in SLOTS:
        earlier = ["x" if "name" in p or p == "key" else 1 for p in before[name][:position]]
        args = earlier + [bad] + [1] * later
        with pytest.raises(error) as info:
            getattr(db, name)(*args)
        assert str(info.value) == f"argument '{parameter}': {text}", name



def create_past_the_largest_id(db, tmp_path):
    db.begin()
    try:
        db.upsert_node_by_id(2**30 - 2, [])
        db.create_node()
    finally:
        db.rollback()


def upsert_past_the_largest_id(db, tmp_path):
    db.begin()
    try:
        db.upsert_node_by_id(2**30 - 1, [])
    finally:
        db.rollback()


def commit_a_vector_of_another_length(db, tmp_path):
    """Two open transactions give a new vector key its first vector, of two
    lengths: the first commit fixes the length, the second is refused."""
    key = db.get_or_create_propkey("v")
    db.begin()
    a, b = db.create_node("a"), db.create_node("b")
    db.commit()
    ready, go, refused = threading.Event(), threading.Event(), []

    def other():
        db.begin()
        db.set_node_vector(b, key, [1.0, 2.0])
        ready.set()
        go.wait()
        try:
            db.commit()
        except RuntimeError as e:
            refused.append(str(e))
        if db.has_transaction():
            db.rollback()

    thread = threading.Thread(target=other)
    thread.start()
    ready.wait()
    db.begin()
    db.set_node_vector(a, key, [1.0, 2.0, 3.0])
    db.commit()
    go.set()
    thread.join()
    assert db.get_node_vector(b, key) is None
    raise RuntimeError(*refused)


def open_with(**options):
    return lambda db, tmp_path: m.open_database(str(tmp_path / "new.morvid"), m.OpenOptions(**options))


@pytest.mark.parametrize("mistake, text", [
    (upsert_past_the_largest_id,
     "Failed to create node: Invalid query: Node ID out of range: 1073741823 (the largest is 1073741822)"),
    (create_past_the_largest_id, "Failed to create node: Invalid query: node id space exhausted"),
    (open_with(page_size=3000),
     "Failed to open database: Invalid query: Invalid page size: 3000. Must be power of 2 between 4KB and 64KB"),
    (open_with(wal_size=0), "Failed to open database: Invalid query: Must allocate at least 1 page"),
    (open_with(wal_size=1 << 30),
     "Failed to open database: Invalid query: WAL size 1073741824 reaches the reserved range at 1 GiB"),
    (lambda db, tmp_path: db.vacuum(min_wal_size=1 << 30),
     "Failed to vacuum: Invalid query: WAL size 1073741824 reaches the reserved range at 1 GiB"),
    (commit_a_vector_of_another_length,
     "Failed to commit: Invalid query: Failed to apply vector insert during commit for node 2 (prop 1): "
     "Vector dimension mismatch: expected 3, got 2"),
], ids=["upsert", "create", "page_size", "wal_size=0", "wal_size=1GiB", "vacuum", "vector"])
def test_a_refusal_of_the_callers_input_says_so(db, tmp_path, mistake, text):
    """What the caller passed, refused, reads "Invalid ...", never "Internal
    error", and the call leaves nothing behind."""
    with pytest.raises(RuntimeError) as e:
        mistake(db, tmp_path)
    assert str(e.value) == text
    assert not (tmp_path / "new.morvid").exists()
    assert not db.has_transaction()
    db.begin()
    db.upsert_node_by_id(1, [])  # an id of its own: the ids past the largest stay used
    db.commit()
    assert db.node_exists(1)
