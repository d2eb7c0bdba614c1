"""The checking service in web apps: the pydantic type, the README's FastAPI example under
FastAPI's test client, and a real uvicorn server on 127.0.0.1 whose event loop stays free
while checks wait for domains that never answer."""

import asyncio
import contextlib
import threading
import time

import httpx
import pydantic
import pytest
import uvicorn
from fastapi.testclient import TestClient
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route
from test_typing import readme_snippets

import tolvane.service
from dns_responder import DELIVERABILITY_ZONE
from support import TIME_FACTOR, hide_module, run_python
from tolvane.service import acheck
from tolvane.service.pydantic import DeliverableEmail, EmailCheck

ZONE = {
    **DELIVERABILITY_ZONE,
    "silent.example.org": ["MX 10 mx.silent.example.org."],
    "xn--bcher-kva.example.org": ["MX 10 mx.xn--bcher-kva.example.org."],
}
SILENT = ["silent.example.org"]
SNIPPETS = readme_snippets()
# A budget short enough for the tests, long against the responder's answers.
BUDGET = 0.5
# The real server's load: checks at answering domains and at silent ones, sent at once.
ANSWERING_POSTS = 40
SILENT_POSTS = 10
# The loop's ticker: how often it wakes, and what lateness still counts as a free loop.
TICK = 0.01
FREE_LOOP_LAG = 0.1
# A bounded run: the server's start and the whole exchange.
SERVER_START_LIMIT = 10
EXCHANGE_LIMIT = 30


@pytest.fixture
def shared_services(monkeypatch):
    """The shared services start afresh (a responder's port changes per test), and are
    closed afterwards."""
    created = {}
    monkeypatch.setattr(tolvane.service, "_shared", created)
    yield created
    for service in created.values():
        service.close()


@pytest.fixture
def responder(dns_server, shared_services):
    return dns_server(ZONE, silent_names=SILENT)


class SignUp(pydantic.BaseModel):
    email: DeliverableEmail


@pytest.mark.parametrize(
    ("given", "stored"),
    [
        ("  Jane.Doe@WITH-MX.example.org ", "Jane.Doe@with-mx.example.org"),
        ("jane@bücher.example.org", "jane@xn--bcher-kva.example.org"),
    ],
)
def test_a_valid_address_is_stored_normalized(responder, given, stored):
    assert SignUp(email=given).email == stored


@pytest.mark.parametrize(
    ("given", "reason"),
    [
        ("jane@null-mx.example.org", "The domain name null-mx.example.org does not accept email"),
        ("jane@@with-mx.example.org", "The part after the @-sign contains invalid characters: '@'"),
        ("jane@silent.example.org", "No answer in time to the DNS query for the MX records of silent.example.org"),
    ],
)
def test_an_address_that_is_not_valid_fails_with_the_reason(responder, given, reason, monkeypatch):
    monkeypatch.setattr(tolvane.service.core, "DEFAULT_TIMEOUT", BUDGET)
    with pytest.raises(pydantic.ValidationError) as raised:
        SignUp(email=given)

    (error,) = raised.value.errors()
    assert (error["type"], error["msg"], error["loc"]) == ("email_address", reason, ("email",))


@pytest.mark.parametrize(
    ("accept_unknown", "accepted"), [(False, False), (True, True)], ids=["unknown-refused", "unknown-accepted"]
)
def test_whether_unknown_passes_is_the_fields_choice(responder, accept_unknown, accepted):
    from typing import Annotated

    class Form(pydantic.BaseModel):
        email: Annotated[str, EmailCheck(accept_unknown=accept_unknown, timeout=BUDGET)]

    if accepted:
        assert Form(email=" jane@silent.example.org ").email == "jane@silent.example.org"
    else:
        with pytest.raises(pydantic.ValidationError, match="No answer in time"):
            Form(email="jane@silent.example.org")
    # An invalid one fails either way.
    with pytest.raises(pydantic.ValidationError, match="does not exist"):
        Form(email="jane@missing.example.org")


def test_the_pydantic_module_without_pydantic_names_the_extra():
    completed = run_python(
        hide_module("pydantic_core")
        + """
try:
    import tolvane.service.pydantic
except ModuleNotFoundError as error:
    print(error)
""",
    ).check()

    assert completed.stdout.strip() == (
        'tolvane.service.pydantic needs the "pydantic" extra: pip install "tolvane-email-address[pydantic]" '
        "(no module named 'pydantic_core')"
    )


def readme_example(marker):
    """The names the README's snippet holding ``marker`` defines, run."""
    (snippet,) = [snippet for snippet in SNIPPETS if marker in snippet]
    namespace = {"__name__": "readme_example"}
    exec(compile(snippet, f"README.md ({marker})", "exec"), namespace)
    return namespace


# (address posted, HTTP status, JSON body) for both README examples, FastAPI's and Flask's.
SIGN_UPS = [
    (" Jane@With-MX.example.org", 200, {"email": "Jane@with-mx.example.org", "status": "valid"}),
    ("jane@silent.example.org", 200, {"email": "jane@silent.example.org", "status": "unknown"}),
    ("jane@null-mx.example.org", 422, {"detail": "The domain name null-mx.example.org does not accept email"}),
    ("not-an-address", 422, {"detail": "An email address must have an @-sign"}),
]


@pytest.mark.parametrize(("given", "status", "body"), SIGN_UPS)
def test_the_readme_fastapi_example_awaits_the_check(responder, given, status, body, monkeypatch):
    monkeypatch.setattr(tolvane.service.core, "DEFAULT_TIMEOUT", BUDGET)
    with TestClient(readme_example("FastAPI()")["app"]) as client:
        response = client.post("/sign-up", data={"email": given})

    assert (response.status_code, response.json()) == (status, body)


@pytest.mark.parametrize(("given", "status", "body"), SIGN_UPS)
def test_the_readme_flask_example_checks_in_the_view(responder, given, status, body, monkeypatch):
    monkeypatch.setattr(tolvane.service.core, "DEFAULT_TIMEOUT", BUDGET)
    app = readme_example("Flask(__name__)")["app"]
    # The example's own budget (2 s) is what the silent domain costs.
    response = app.test_client().post("/sign-up", data={"email": given})

    assert (response.status_code, response.get_json()) == (status, body)


def test_the_readme_pydantic_example_validates(responder):
    names = readme_example("DeliverableEmail, EmailCheck")

    assert names["SignUp"](email="jane@with-mx.example.org").email == "jane@with-mx.example.org"
    assert names["Newsletter"](email="jane@silent.example.org").email == "jane@silent.example.org"
    with pytest.raises(pydantic.ValidationError, match="does not accept email"):
        names["Newsletter"](email="jane@null-mx.example.org")


class LoopWatch:
    """Wakes every TICK seconds on the server's loop and keeps the worst lateness."""

    def __init__(self):
        self.worst = 0.0
        self.task = None

    async def run(self):
        while True:
            before = time.monotonic()
            await asyncio.sleep(TICK)
            self.worst = max(self.worst, time.monotonic() - before - TICK)


def checking_app(nameservers, watch):
    async def check(request: Request) -> JSONResponse:
        form = await request.form()
        result = await acheck(str(form["email"]), timeout=BUDGET, nameservers=nameservers)
        return JSONResponse({"status": result.status})

    @contextlib.asynccontextmanager
    async def lifespan(app):
        watch.task = asyncio.create_task(watch.run())
        yield
        watch.task.cancel()

    return Starlette(routes=[Route("/check", check, methods=["POST"])], lifespan=lifespan)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_a_real_server_answers_while_checks_wait_for_silent_domains(responder, loop):
    watch = LoopWatch()
    config = uvicorn.Config(
        checking_app([responder.address], watch), host="127.0.0.1", port=0, loop=loop, log_level="warning"
    )
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + SERVER_START_LIMIT * TIME_FACTOR
    while not server.started:
        assert time.monotonic() < deadline and thread.is_alive(), "the server did not start"
        time.sleep(0.01)
    port = server.servers[0].sockets[0].getsockname()[1]

    async def post(client, address):
        started = time.monotonic()
        response = await client.post("/check", data={"email": address})
        return address, response.json()["status"], time.monotonic() - started

    async def exchange():
        async with httpx.AsyncClient(base_url=f"http://127.0.0.1:{port}", timeout=EXCHANGE_LIMIT) as client:
            silent = [post(client, f"user{n}@silent.example.org") for n in range(SILENT_POSTS)]
            answering = [post(client, f"user{n}@with-mx.example.org") for n in range(ANSWERING_POSTS)]
            return await asyncio.wait_for(asyncio.gather(*silent, *answering), EXCHANGE_LIMIT)

    try:
        replies = asyncio.run(exchange())
    finally:
        server.should_exit = True
        thread.join(timeout=SERVER_START_LIMIT)

    statuses = {address.split("@")[1]: set() for address, _, _ in replies}
    for address, status, _ in replies:
        statuses[address.split("@")[1]].add(status)
    assert statuses == {"silent.example.org": {"unknown"}, "with-mx.example.org": {"valid"}}
    # The answering ones did not wait for the silent ones' budget, nor did the loop.
    assert max(took for address, _, took in replies if "with-mx" in address) < BUDGET
    assert watch.worst < FREE_LOOP_LAG * TIME_FACTOR
    assert not thread.is_alive()
