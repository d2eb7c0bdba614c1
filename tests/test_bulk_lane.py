"""A lane on a thread of the test, fed by hand: what it hands on, and when."""

import queue
import threading
import time

import pytest

from tolvane.bulk import answers
from tolvane.bulk import lane as lane_module
from tolvane.bulk.lane import Lane

# Domains whose answers all arrive at once: working through them keeps the lane busy for
# longer than RESULT_WAIT, and they make more results than one message holds.
DOMAINS = lane_module.RESULTS_PER_MESSAGE + 1000
PATIENCE = 60


@pytest.fixture
def routing():
    """The lane's lookups go to what it holds, as in a run."""
    answers.start_routing()
    yield
    answers.stop_routing()


@pytest.mark.usefixtures("routing")
def test_results_are_handed_on_while_answers_keep_coming():
    """A lane that never runs dry (answers queued faster than it validates) still sends
    the results it has once the oldest has waited RESULT_WAIT: the first results of a run
    waited for the answers of every domain of the first part."""
    events = queue.SimpleQueue()
    asked = queue.SimpleQueue()
    sent = []

    lane = Lane(
        lambda timeout: events.get(timeout != 0, timeout or None),
        lambda key, priority: asked.put(key),
        lambda results, totals: sent.append(sum(len(result[1]) for result in results)),
    )
    thread = threading.Thread(target=lane.run, daemon=True)
    thread.start()
    events.put(("run", 2.0))
    events.put(("part", 0, [f"jane@d{i}.example.org" for i in range(DOMAINS)]))
    keys = [asked.get(timeout=PATIENCE) for _ in range(DOMAINS)]
    for key in keys:
        # No server answered: each address is unknown.
        events.put(("answer", key, None, True))
    events.put(("stop",))
    thread.join(PATIENCE)

    assert not thread.is_alive()
    assert sum(sent) == DOMAINS
    assert sent[0] < lane_module.RESULTS_PER_MESSAGE, sent


# Parts queued at once, each an address that takes more than half of RESULT_WAIT to check.
SLOW_PARTS = 10
SLOW_CHECK = 0.6 * lane_module.RESULT_WAIT


@pytest.mark.usefixtures("routing")
def test_the_oldest_results_wait_no_longer_for_the_parts_after_them():
    """The wait counts from the oldest result not sent, not from the last part's: a
    backlog of parts, each checked within RESULT_WAIT, still sends its first results
    once RESULT_WAIT has passed."""
    events = queue.SimpleQueue()
    sent = []

    def slow_validate(address):
        time.sleep(SLOW_CHECK)
        return True, "Valid"

    lane = Lane(
        lambda timeout: events.get(timeout != 0, timeout or None),
        lambda key, priority: None,
        lambda results, totals: sent.append(sum(len(result[1]) for result in results)),
    )
    lane._validate = slow_validate
    events.put(("run", 2.0))
    for part_id in range(SLOW_PARTS):
        # A domain literal: checked without DNS.
        events.put(("part", part_id, ["jane@[192.0.2.1]"]))
    events.put(("stop",))
    thread = threading.Thread(target=lane.run, daemon=True)
    thread.start()
    thread.join(PATIENCE)

    assert not thread.is_alive()
    assert sum(sent) == SLOW_PARTS
    assert sent[0] < SLOW_PARTS, sent


@pytest.mark.usefixtures("routing")
def test_a_reason_shared_by_many_results_is_sent_as_one_object():
    # One object pickles once in a message, and the checker then keeps one copy of it.
    events = queue.SimpleQueue()
    sent = []
    lane = Lane(
        lambda timeout: events.get(timeout != 0, timeout or None),
        lambda key, priority: None,
        lambda results, totals: sent.extend(results),
    )
    events.put(("run", 2.0))
    events.put(("part", 0, [f"jane..doe{n}@[192.0.2.1]" for n in range(50)]))
    events.put(("stop",))
    thread = threading.Thread(target=lane.run, daemon=True)
    thread.start()
    thread.join(PATIENCE)

    reasons = [reason for _, _, _, part_reasons, _ in sent for reason in part_reasons]
    assert len(reasons) == 50
    assert len({id(reason) for reason in reasons}) == 1
