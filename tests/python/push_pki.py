"""The certificates of the push tests' TLS cases, made by trustme: a CA with
a server certificate for 127.0.0.1 and one for another name, and a second CA
with a client certificate."""
import pytest


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    trustme = pytest.importorskip("trustme")
    d = tmp_path_factory.mktemp("pki")
    ca = trustme.CA()
    files = {"ca": d / "ca.pem", "cert": d / "server.pem", "key": d / "server.key",
             "wrong_cert": d / "wrong.pem", "wrong_key": d / "wrong.key",
             "client_ca": d / "client-ca.pem", "client_cert": d / "client.pem", "client_key": d / "client.key"}
    ca.cert_pem.write_to_path(str(files["ca"]))
    server = ca.issue_cert("127.0.0.1", "localhost")
    server.cert_chain_pems[0].write_to_path(str(files["cert"]))
    server.private_key_pem.write_to_path(str(files["key"]))
    wrong = ca.issue_cert("example.org")
    wrong.cert_chain_pems[0].write_to_path(str(files["wrong_cert"]))
    wrong.private_key_pem.write_to_path(str(files["wrong_key"]))
    client_ca = trustme.CA()
    client_ca.cert_pem.write_to_path(str(files["client_ca"]))
    client = client_ca.issue_cert("client@example.org")
    client.cert_chain_pems[0].write_to_path(str(files["client_cert"]))
    client.private_key_pem.write_to_path(str(files["client_key"]))
    return {k: str(v) for k, v in files.items()}
