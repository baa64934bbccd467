"""Several units on one line: Bus, its units from many threads, the scan,
the broadcast address, and Supply on a bus unit, end to end against
kx5180-sim --units on a real pseudo-terminal with real pyserial and lsof."""

import shutil
import subprocess
import threading

import pytest
import serial

import kx5180

simulator = pytest.importorskip("kx5180_lab.simulator")
from kx5180_lab.bus import Bus, BusyPortError, FoundUnit, supply_at  # noqa: E402
from kx5180_lab.supply import PortOpenError, Supply, SupplyError  # noqa: E402
from kx5180_lab.target import parse_target  # noqa: E402

SIM = simulator.find_simulator()


def _sim_knows(option):
    if SIM is None:
        return False
    out = subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=10)
    return option in out.stdout + out.stderr


pytestmark = pytest.mark.skipif(
    not _sim_knows("--units") or shutil.which("lsof") is None,
    reason="needs kx5180-sim with --units, and lsof",
)


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(kx5180, "print", lambda *a: None, raising=False)


def holders(path):
    return subprocess.run(["lsof", "-t", path], capture_output=True, text=True).stdout.split()


@pytest.mark.slow
def test_three_units_from_three_threads_each_keep_their_own_setpoints(kx5180_sim):
    sim = kx5180_sim(units=3, load_ohms=float("inf"))
    # Disjoint values per unit: a reply crossing over to another unit's
    # caller would show a setpoint that this unit was never sent.
    volts = {1: [1.0, 1.5], 2: [2.0, 2.5], 3: [3.0, 3.5]}
    amps = {1: [0.11, 0.12], 2: [0.21, 0.22], 3: [0.31, 0.32]}
    failures, wrong, errors = [], [], []

    with Bus(sim.port) as bus:
        units = {a: bus.unit(a) for a in volts}

        def work(address):
            unit = units[address]
            try:
                unit._KX5180__read_device_version()
                if unit.show_device_version()["SN"] != f"51800000{address}":
                    wrong.append((address, unit.show_device_version()))
                for i in range(6):
                    v, a = volts[address][i % 2], amps[address][i % 2]
                    for ok in (unit.set_out_voltage(v), unit.set_out_current(a)):
                        if not ok:
                            failures.append(address)
                    status = unit.read_dev_status()
                    if status is None:
                        failures.append(address)
                    elif (status["voltage_set"], status["current_set"]) != (v, a):
                        wrong.append((address, v, a, status))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(a,)) for a in volts]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
    assert (errors, failures, wrong) == ([], [], [])


@pytest.mark.parametrize(
    "units, asked",
    [
        pytest.param([2, 5, 9], range(1, 11), id="three-of-ten", marks=pytest.mark.slow),
        pytest.param([0, 254], [254, 0, 1, 253, 0], id="edges-and-repeats"),
        pytest.param(1, [3, 4], id="none-there"),
    ],
)
def test_scan_finds_exactly_the_units_present(kx5180_sim, units, asked):
    sim = kx5180_sim(units=units, baud=0)
    present = [units] if isinstance(units, int) else units
    with Bus(sim.port) as bus:
        found = bus.scan(asked)
    expected_order = [a for a in dict.fromkeys(asked) if a in present]
    assert [f.address for f in found] == expected_order
    for f in found:
        k = present.index(f.address)
        assert f == FoundUnit(f.address, "5180", f"51800000{k + 1}", 373)
    # one request per distinct address asked, and nothing else
    distinct = list(dict.fromkeys(asked))
    sim.wait_for(lambda lines: len([x for x in lines if "] rx " in x]) >= len(distinct))
    assert [int(r.split()[1], 16) for r in sim.frames("rx")] == distinct


def test_broadcast_to_two_units_garbles_and_is_reported_as_no_answer(kx5180_sim):
    sim = kx5180_sim(units=2)
    with Bus(sim.port) as bus:
        with pytest.raises(ValueError, match="broadcast address: every unit on the line answers it at once"):
            bus.unit(255)
        everyone = bus.unit(255, allow_broadcast=True)
        assert everyone.read_dev_status() is None
        # The hazard: a broadcast setting is reported as failed, yet every
        # unit applied it.
        assert everyone.set_out_voltage(1.5) is False
        for address in (1, 2):
            # the collision's last byte may come after the next command: never
            # taken for the start of its reply
            status = bus.unit(address).read_dev_status()
            assert status is not None and status["voltage_set"] == 1.5
    # A lone driver object speaks to 255 until it knows its unit: on a line
    # with two units it finds none.
    driver = kx5180.KX5180(sim.port)
    assert driver.open() is False
    driver.close()
    from kx5180_lab.supply import NoAnswerError, Supply

    with pytest.raises(NoAnswerError, match="no supply answered"):
        Supply(sim.port).open()
    assert holders(sim.port) == []


@pytest.mark.parametrize(
    "address, error, text",
    [
        (255, ValueError, "broadcast address"),
        (256, ValueError, "0..254, not 256"),
        (-1, ValueError, "0..254, not -1"),
        ("3", TypeError, "int 0..254, not '3'"),
        (3.0, TypeError, "int 0..254, not 3.0"),
        (True, TypeError, "int 0..254, not True"),
    ],
)
def test_bad_addresses_are_refused_before_anything_is_sent(kx5180_sim, address, error, text):
    sim = kx5180_sim(units=1, baud=0)
    with Bus(sim.port) as bus:
        with pytest.raises(error, match=text):
            bus.unit(address)
        with pytest.raises(error, match=text):
            bus.scan([1, address])
        with pytest.raises(error, match=text):
            bus.supply(address)
        assert bus.unit(1).read_dev_status() is not None
    sim.wait_for("] tx ")
    assert len(sim.frames("rx")) == 1  # the status request, nothing before it


@pytest.mark.parametrize("named", ["PORT@4", "address=4"])
def test_supply_opens_one_unit_by_port_and_address(kx5180_sim, named):
    sim = kx5180_sim(units=[3, 4], baud=0)
    psu = Supply(f"{sim.port}@4") if named == "PORT@4" else Supply(sim.port, address=4)
    with psu:
        assert (psu.port, psu.identity().serial_number) == (f"{sim.port}@4", "518000002")
        assert holders(sim.port) != []
    assert holders(sim.port) == []


@pytest.mark.parametrize(
    "port, address, text",
    [
        ("/dev/ttyX@255", None, "broadcast address"),
        ("/dev/ttyX", 256, "0..254, not 256"),
        ("/dev/ttyX@2", 3, "give the address once"),
        ("/dev/ttyX@two", None, "the address after @ must be a number"),
        ("@2", None, "the port name before @ is empty"),
        ("socket://127.0.0.1:7000@255", None, "broadcast address"),
        ("rfc2217://127.0.0.1:7000@2", 3, "give the address once"),
    ],
)
def test_supply_refuses_a_bad_unit_name_before_opening(port, address, text):
    with pytest.raises(ValueError, match=text):
        Supply(port, address=address)


@pytest.mark.parametrize(
    "name, port, address",
    [
        ("socket://127.0.0.1:7000@2", "socket://127.0.0.1:7000", 2),
        ("rfc2217://lab-pi:4001?ign_set_control@17", "rfc2217://lab-pi:4001?ign_set_control", 17),
        ("socket://user@lab-pi:7000", "socket://user@lab-pi:7000", None),
        ("loop://", "loop://", None),
    ],
)
def test_the_address_is_read_from_the_end_of_a_url(name, port, address):
    assert parse_target(name) == (port, address)


def test_closing_the_bus_closes_the_port_for_every_unit(kx5180_sim):
    sim = kx5180_sim(units=2, baud=0)
    with Bus(sim.port) as bus:
        unit = bus.unit(1)
        with bus.supply(2):
            pass
        assert bus.is_open and unit.read_dev_status() is not None  # a unit's close leaves the line
        assert holders(sim.port) != []
    assert not bus.is_open
    assert holders(sim.port) == []
    with pytest.raises(serial.PortNotOpenError):
        unit.read_dev_status()
    with pytest.raises(serial.PortNotOpenError):
        bus.unit(2)
    bus.close()  # again: nothing happens


def test_a_port_held_elsewhere_is_refused(kx5180_sim):
    sim = kx5180_sim(units=1, baud=0)
    driver = kx5180.KX5180(sim.port)
    assert driver.open() is True
    try:
        with pytest.raises(BusyPortError, match=rf"{sim.port} is in use by .*\(pid \d+\)"):
            Bus(sim.port)
        with Bus(sim.port, exclusive=False) as shared:  # asked for: no check
            assert shared.unit(1).read_dev_status() is not None
    finally:
        driver.close()
    with Bus(sim.port) as bus:
        with pytest.raises(BusyPortError):
            Bus(sim.port)
        assert bus.unit(1).read_dev_status() is not None
    with pytest.raises(serial.SerialException) as caught:  # as before, and the toolkit's own
        Bus("/dev/kx5180-no-such-port")
    assert isinstance(caught.value, PortOpenError) and issubclass(BusyPortError, SupplyError)


@pytest.mark.slow
def test_supply_on_a_bus_unit_leaves_the_others_and_the_line_alone(kx5180_sim):
    from kx5180_lab.supply import LimitError, NoAnswerError

    sim = kx5180_sim(units=[3, 4], load_ohms=100.0)
    with Bus(sim.port) as bus:
        other = bus.unit(4)
        assert other.set_out_voltage(2.0) and other.set_ouput_mode("on")
        with bus.supply(3, max_voltage=5.0, verify=True) as psu:
            assert psu.identity().address == 3 and psu.identity().serial_number == "518000001"
            with pytest.raises(LimitError):
                psu.set(voltage=6.0)
            psu.set(voltage=4.0, current=0.1)
            psu.output(True)
            st = psu.status()
            assert (st.voltage_set_v, st.current_set_a, st.output_on) == (4.0, 0.1, True)
        assert bus.is_open
        mine, theirs = bus.unit(3).read_dev_status(), other.read_dev_status()
        assert (mine["out_status"], mine["work_mode"]) == ("off", "local")
        assert (theirs["out_status"], theirs["voltage_set"]) == ("on", 2.0)
        with pytest.raises(NoAnswerError, match="@5: no supply answered"):
            bus.supply(5).open()
        assert bus.is_open

    with supply_at(sim.port, 4) as psu:  # opens and closes the line itself
        assert psu.status().voltage_set_v == 2.0
        assert holders(sim.port) != []
    assert holders(sim.port) == []
    with pytest.raises(NoAnswerError, match="@5: no supply answered"):
        supply_at(sim.port, 5).open()
    assert holders(sim.port) == []


# -- late replies on a shared line ----------------------------------------------

# Every third reply or so 700 ms late: past the driver's own 0.6 s, and so
# often inside the next exchange, which on a shared line is as a rule the
# other unit's.
LATE = dict(baud=0, units=2, faults=["late"], fault_rate=0.3, extra_args=["--late-ms", "700"])


def answered(call, tries=30):
    """What `call` returns once it is answered (a late reply costs a call)."""
    from kx5180_lab.supply import NoAnswerError

    for _ in range(tries):
        try:
            result = call()
        except NoAnswerError:
            continue
        if result is not False and result is not None:
            return result
    raise AssertionError(f"no answer in {tries} tries")


@pytest.mark.slow
def test_a_ramp_on_a_shared_line_starts_from_its_own_unit_and_stays_below_its_limit(kx5180_sim):
    from kx5180_lab.supply import NoAnswerError, RampError

    sim = kx5180_sim(**LATE)
    stops = []
    with Bus(sim.port) as bus:
        first = bus.unit(1)
        answered(lambda: first.set_out_voltage(12.0))
        with answered(lambda: bus.supply(2, max_voltage=5, remote=False, keep_on_exit=True).open()) as psu:
            for _ in range(12):
                answered(lambda: psu.set(voltage=1.0) or True)
                first.read_dev_status()  # a late reply is then on the line as the ramp reads its start
                try:
                    stops.append(psu.ramp(2.0, 0.5, 100))
                except RampError as e:
                    stops.append(e.last_acknowledged_v)
                except NoAnswerError:
                    stops.append(None)  # the ramp's own read-back went unanswered
    sent = [bytes.fromhex(f) for f in sim.frames("rx") if f.startswith("AA 02 23")]
    assert sent and max(int.from_bytes(f[3:7], "little") for f in sent) <= 5000
    assert set(stops) <= {None, 1.0, 1.5, 2.0} and set(stops) != {None}


def test_found_unit_names_its_fields_as_identity_does_and_still_reads_the_old_names():
    unit = FoundUnit(3, "5180", "518000003", 373)
    assert unit._asdict() == {"address": 3, "model": "5180", "serial_number": "518000003", "software_version": 373}
    with pytest.warns(DeprecationWarning, match="use serial_number"):
        assert unit.SN == "518000003"
    with pytest.warns(DeprecationWarning, match="use software_version"):
        assert unit.soft_version == 373
