"""`kx5180 serve --sim` seen by the lab's own systems, each a real server
on loopback: Prometheus scraping /metrics, promtool checking them, and a
mosquitto broker with a password carrying MQTT."""

import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import types
import urllib.parse
import urllib.request

import pytest

from test_serve import KX, POWER, TOKEN, Server, needs_server

try:
    import paho.mqtt.client as mqtt
except ImportError:
    mqtt = None

PROMTOOL = shutil.which("promtool")
PROMETHEUS = shutil.which("prometheus")
APT = "(Debian: apt-get install prometheus)"
needs_promtool = pytest.mark.skipif(PROMTOOL is None, reason=f"needs promtool {APT}")
needs_prometheus = pytest.mark.skipif(PROMETHEUS is None, reason=f"needs prometheus {APT}")
METRICS = "metrics-token-789"
MOSQUITTO = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.path.exists("/usr/sbin/mosquitto") else None)
needs_broker = pytest.mark.skipif(
    MOSQUITTO is None or shutil.which("mosquitto_passwd") is None or mqtt is None,
    reason="needs mosquitto (Debian: apt-get install mosquitto) and paho-mqtt (kx5180[mqtt])",
)


def _until(what, deadline_s=30.0):
    """`what()` once it is truthy, polled until the deadline."""
    deadline = time.monotonic() + deadline_s
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def sim_server():
    started = []

    def start(*args):
        server = Server("--sim", "--units", "2", "--power-token", POWER, "--host-name", "bench-7", *args)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@needs_server
@needs_promtool
def test_metrics_pass_promtool_and_the_metrics_token_guards_them(sim_server):
    server = sim_server("--metrics-token", METRICS)
    assert server.http("GET", "/metrics")[0] == 403
    assert server.http("GET", "/metrics", headers={"Authorization": f"Bearer {TOKEN}"})[0] == 403
    code, _ = server.http("POST", "/api/units/1", {"voltage": 3.3, "output": True}, {"X-Kx5180-Token": TOKEN})
    assert code == 200
    auth = {"Authorization": f"Bearer {METRICS}"}
    # The first scrape sets the poller reading; the next ones see the readings.

    def scraped():
        text = server.http("GET", "/metrics", headers=auth)[1]
        return text if "kx5180_output_on{" in text else ""

    text = _until(scraped)
    assert 'kx5180_output_voltage_volts{host="bench-7",' in text
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    units = json.loads(server.http("GET", "/api/units")[1])["units"]
    assert [u["id"] for u in units] == [f"bench-7/{u['serial_number']}" for u in units]
    assert units[0]["name"].endswith("@1")  # the port, as before


@needs_server
@needs_prometheus
def test_prometheus_scrapes_the_voltage_after_a_set(sim_server):
    server = sim_server()
    port = _free_port()
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write(
                "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                "scrape_configs:\n"
                f"  - job_name: kx5180\n    static_configs: [{{targets: ['127.0.0.1:{server.http_port}']}}]\n"
            )
        prometheus = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp}/data",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
        )  # fmt: skip
        try:
            serial = json.loads(server.http("GET", "/api/units")[1])["units"][0]["serial_number"]
            change = {"voltage": 7.25, "output": True}
            code, data = server.http("POST", "/api/units/1", change, {"X-Kx5180-Token": TOKEN})
            assert code == 200, data
            query = urllib.parse.urlencode({"query": f'kx5180_output_voltage_volts{{serial_number="{serial}"}}'})

            def voltage():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/query?{query}", timeout=5) as r:
                        result = json.load(r)["data"]["result"]
                except OSError:
                    return None  # not listening yet
                return result and float(result[0]["value"][1]) == 7.25 and result[0]["metric"]

            metric = _until(voltage, 60.0)
            assert metric, prometheus.stderr.read() if prometheus.poll() is not None else "no 7.25 V in Prometheus"
            assert metric["host"] == "bench-7" and metric["job"] == "kx5180"
        finally:
            prometheus.terminate()
            prometheus.communicate(timeout=30)


@pytest.fixture
def broker():
    """A mosquitto on loopback that takes user "lab" with its password only."""
    port = _free_port()
    with tempfile.TemporaryDirectory() as tmp:
        # Started as root, mosquitto reads its password file as its own user.
        os.chmod(tmp, 0o711)
        pw = os.path.join(tmp, "pw")
        subprocess.run(["mosquitto_passwd", "-b", "-c", pw, "lab", "s3cret"], check=True)
        os.chmod(pw, 0o644)
        conf = os.path.join(tmp, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous false\npassword_file {pw}\npersistence false\n")
        proc = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            up = _until(lambda: proc.poll() is not None or _connects(port), 10.0)
            assert up and proc.poll() is None, proc.communicate()[1] if proc.poll() is not None else "no broker"
            yield port
        finally:
            proc.terminate()
            proc.communicate(timeout=10)


def _connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Listener:
    """Every message on the broker, as (topic, text), in order."""

    def __init__(self, port):
        self.messages = []
        self.changed = threading.Condition()
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
        self.client.username_pw_set("lab", "s3cret")
        self.client.on_message = self._message
        self.client.connect("127.0.0.1", port)
        self.client.subscribe([("kx5180/#", 1), ("homeassistant/#", 1)])
        self.client.loop_start()

    def _message(self, _client, _userdata, msg):
        with self.changed:
            self.messages.append((msg.topic, msg.payload.decode()))
            self.changed.notify_all()

    def wait(self, topic, match=lambda text: True, after=0, timeout=30.0):
        """The first text on `topic` from message number `after` on that `match`es."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for t, text in self.messages[after:]:
                    if t == topic and match(text):
                        return text
                left = deadline - time.monotonic()
                assert left > 0, f"nothing on {topic}; had {[t for t, _ in self.messages][-20:]}"
                self.changed.wait(left)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@needs_server
@needs_broker
def test_mqtt_state_discovery_limits_and_the_will(broker, sim_server):
    listener = Listener(broker)
    try:
        server = sim_server("--max-voltage", "12", "--mqtt", f"mqtt://lab:s3cret@127.0.0.1:{broker}", "--mqtt-control")
        sn = json.loads(server.http("GET", "/api/units")[1])["units"][0]["serial_number"]
        topic = f"kx5180/{sn}"
        config = json.loads(listener.wait(f"homeassistant/number/bench-7_{sn}/voltage_set_v/config"))
        assert config["max"] == 12.0 and config["command_topic"] == f"{topic}/set"
        listener.wait(f"homeassistant/switch/bench-7_{sn}/output/config")
        listener.wait(f"{topic}/availability", lambda t: t == "online")
        assert json.loads(listener.wait(f"{topic}/state"))["id"] == f"bench-7/{sn}"

        mark = len(listener.messages)
        listener.client.publish(f"{topic}/set", json.dumps({"voltage": 5.5, "output": True}), qos=1)
        assert json.loads(listener.wait(f"{topic}/result", after=mark))["ok"] is True
        assert server.status()["voltage_set_v"] == 5.5 and server.status()["output_on"] is True
        mark = len(listener.messages)
        listener.client.publish(f"{topic}/set", json.dumps({"voltage": 12.5}), qos=1)
        refused = json.loads(listener.wait(f"{topic}/result", after=mark))
        assert refused["ok"] is False and "max_voltage" in refused["error"]
        assert server.status()["voltage_set_v"] == 5.5

        # Killed outright: the broker's will tells every unit offline.
        mark = len(listener.messages)
        server.proc.kill()
        server.proc.wait(timeout=10)
        listener.wait(f"{topic}/availability", lambda t: t == "offline", after=mark)
    finally:
        listener.close()


@needs_server
def test_mqtt_without_paho_is_one_line_saying_what_to_install(tmp_path):
    # A paho that cannot be imported, first on the path.
    (tmp_path / "paho").mkdir()
    (tmp_path / "paho" / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}
    done = subprocess.run(
        [KX, "serve", "--sim", "--mqtt", "mqtt://127.0.0.1"], capture_output=True, text=True, env=env, timeout=30
    )
    assert done.returncode == 2 and done.stderr.splitlines() == [
        "kx5180 serve: --mqtt needs paho-mqtt: pip install 'kx5180[mqtt]'"
    ]


@pytest.mark.parametrize(
    "control, payload, error",
    [
        (False, b'{"output": true}', "--mqtt-control"),
        (True, b'{"output": 1}', "output must be true or false"),
        (True, b"[", "not JSON"),
        (True, b'{"voltage": 1e999}', "voltage must be a number"),
        (True, b" " * 5000, "larger than"),
    ],
)
def test_an_mqtt_change_refused_never_reaches_the_unit(control, payload, error):
    from kx5180_lab.serve.mqtt import Bridge, Broker

    published = []
    asked = []

    async def apply(changes):
        asked.append(changes)

    unit = types.SimpleNamespace(index=1, id="h/SN1", apply=apply)
    hub = types.SimpleNamespace(touch=lambda: None)
    bridge = Bridge([unit], hub, Broker("127.0.0.1", 1883, None, None, False), host="h", ca=None, control=control,
                    max_voltage=None, max_current=None)  # fmt: skip
    bridge.clients[1] = types.SimpleNamespace(publish=lambda topic, text, qos=0: published.append((topic, text)))
    asyncio.run(bridge._command(unit, payload))
    assert not asked
    [(topic, text)] = published
    result = json.loads(text)
    assert topic == "kx5180/SN1/result" and result["ok"] is False and error in result["error"]
