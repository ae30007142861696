#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The dashboard in a real browser (Debian's chromium through chromedriver and python3-selenium)
while a program --all run on an emulator is in progress: the line shows the station running and
then its verified count, the order page's numbers are those of `audit`, the board page lists a
serial's attempts, a station's order and operator show on the line and the order's page gives its
progress and the same figures as `audit --summary --order`, a station named as markup shows as text, the trail's file gone and back is
said and recovered from, and a listen address for other machines refuses the page without the
token.

Usage: browser_test.py EMULATOR CLI DASHBOARD [SCREENSHOT_DIR]
Exits 77 (skipped) when chromium, chromedriver or selenium are missing."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
BRIDGES = 4
RESTART_MS = 2500  # long enough for the page to see the station running
MARKUP_STATION = "<script>alert(1)</script>"
STATION = "line-1"
ORDER = "WO-<1>"  # markup in an order's name shows as text too
COUNT = 6
OPERATOR = "Ann & Bo"
PATTERN = "KL{SEQ:06}"


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException,
                                            StaleElementReferenceException, WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    skip("python3-selenium is not installed (apt-get install python3-selenium)")

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM:
    skip("chromium is not installed (apt-get install chromium)")
if not CHROMEDRIVER:
    skip("chromedriver is not installed (apt-get install chromium-driver)")


def wait_for(what, condition, bound=60.0, every=0.2):
    """The condition's first true value, or a failure naming `what` after `bound` seconds."""
    deadline = time.monotonic() + bound
    last = None
    while time.monotonic() < deadline:
        try:
            value = condition()
            if value:
                return value
        except WebDriverException as e:  # an element replaced while it was read
            last = e
        time.sleep(every)
    raise AssertionError("timed out waiting for " + what + (": " + str(last) if last else ""))


class Processes:
    """The processes this test started; only they are ever signalled."""

    def __init__(self):
        self.started = []

    def start(self, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, **kw)
        assert p.pid > 0
        self.started.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is None and p.pid > 0:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def start_dashboard(procs, dashboard, env, db, listen, token_file=None):
    argv = [dashboard, "--db", db, "--listen", listen]
    if token_file:
        argv += ["--token-file", token_file]
    p = procs.start(argv, env, stdout=subprocess.PIPE, text=True)
    lines = []
    base = None
    while True:
        line = p.stdout.readline()
        if not line:
            raise AssertionError("kl80x-dashboard ended: " + "".join(lines))
        lines.append(line)
        m = re.search(r"serving (http://\S+)/", line)
        if m:
            base = m.group(1)
        if base and (not token_file or "one-time login link" in line):
            login = re.search(r"(http://\S+)", line).group(1) if token_file else None
            return base, login


def browser(folder):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,1000",
                 "--user-data-dir=" + os.path.join(folder, "chromium-profile")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    service = Service(CHROMEDRIVER, log_output=os.path.join(folder, "chromedriver.log")) \
        if "log_output" in Service.__init__.__code__.co_varnames else \
        Service(CHROMEDRIVER, log_path=os.path.join(folder, "chromedriver.log"))
    return webdriver.Chrome(service=service, options=options)


def settled(read, tries=10):
    """`read()`, again when the page replaced an element while it was read: the pages render
    themselves anew on every refresh."""
    for attempt in range(tries):
        try:
            return read()
        except StaleElementReferenceException:
            if attempt == tries - 1:
                raise
            time.sleep(0.1)


def station_card(driver, name):
    for card in driver.find_elements(By.CSS_SELECTOR, ".station"):
        if card.get_attribute("data-station") == name:
            return card
    return None


def no_alert(driver):
    try:
        driver.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def audit_counts(cli, env, db):
    """The attempts and results as the last line of `audit` says them."""
    out = subprocess.run([cli, "audit", "--db", db], env=env, capture_output=True, text=True,
                         check=True).stdout
    last = out.strip().splitlines()[-1]
    m = re.match(r"(\d+) attempt\(s\)(?:: (.*))?$", last)
    assert m, "unexpected audit summary: " + last
    results = {}
    for part in (m.group(2) or "").split(", "):
        if part:
            n, result = part.split(" ", 1)
            results[result] = int(n)
    return int(m.group(1)), results


def order_page(driver, url, attempts):
    """The figures and the results by kind of an order's page, once it shows `attempts`."""
    driver.get(url)

    def figures():
        shown = {}
        for f in driver.find_elements(By.CSS_SELECTOR, ".figure"):
            shown[f.get_attribute("data-figure")] = f.find_element(By.CSS_SELECTOR, ".n").text
        return shown if shown.get("attempts") == str(attempts) else None
    shown = wait_for("the order's figures at " + url, figures)
    rows = settled(lambda: {
        r.get_attribute("data-result"): int(r.find_element(By.CSS_SELECTOR, ".n").text)
        for r in driver.find_elements(By.CSS_SELECTOR, "table.results tbody tr")})
    assert driver.find_elements(By.CSS_SELECTOR, ".chart svg rect.bar-verified"), "no chart"
    return shown, rows


def audit_summary(cli, env, db, order=None):
    """`audit --summary --json`, of one order when given."""
    argv = [cli, "audit", "--db", db, "--summary", "--json"]
    if order is not None:
        argv += ["--order", order]
    return json.loads(subprocess.run(argv, env=env, capture_output=True, text=True,
                                     check=True).stdout)


def assert_figures_are_the_summary(shown, rows, summary):
    """The order page's figures and results by kind say what `audit --summary` says."""
    def one_decimal(x, unit=""):
        return "–" if x is None else "%.1f%s" % (x, unit)
    expected = {
        "attempts": str(summary["attempts"]),
        "verified": str(summary["verified"]),
        "failed": str(sum(summary["failed"].values())),
        "open": str(summary["open"]),
        "boards": str(summary["boards"]),
        "first-pass-yield": one_decimal(
            None if summary["firstPassYield"] is None else 100 * summary["firstPassYield"], " %"),
        "boards-per-hour": one_decimal(summary["boardsPerHour"]),
    }
    got = {k: shown.get(k) for k in expected}
    assert got == expected, (got, expected)
    by_kind = dict(summary["failed"])
    if summary["verified"]:
        by_kind["verified"] = summary["verified"]
    if summary["open"]:
        by_kind["started"] = summary["open"]
    assert rows == by_kind, (rows, by_kind)


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    emulator, cli, dashboard = sys.argv[1:4]
    screenshots = sys.argv[4] if len(sys.argv) > 4 else None
    folder = tempfile.mkdtemp(prefix="kl80x-dashboard-browser-")
    os.chmod(folder, 0o700)
    procs = Processes()
    driver = None
    try:
        dev = os.path.join(folder, "dev")
        state = os.path.join(folder, "state")
        for d in (dev, state):
            os.mkdir(d, 0o700)
        env = dict(os.environ)
        env.update({"ZEBL_DEVICE_DIR": dev, "HOME": folder, "XDG_RUNTIME_DIR": folder,
                    "XDG_STATE_HOME": state})
        db = os.path.join(folder, "trail.sqlite")

        procs.start([emulator, "--bridges", str(BRIDGES), "--restart-ms", str(RESTART_MS),
                     "--state", state], env)
        wait_for("the emulator to serve", lambda: subprocess.run(
            [emulator, "ctl", "list"], env=env, capture_output=True).returncode == 0, 30)
        template = os.path.join(folder, "board.json")
        subprocess.run([cli, "read", "--index", "0", "-o", template], env=env, check=True,
                       capture_output=True)
        program = [cli, "program", "--template", template, "--serial-pattern", PATTERN,
                   "--db", db, "--all", "--station"]

        # A first station whose name is markup, so the trail exists and holds it.
        subprocess.run(program + [MARKUP_STATION], env=env, check=True, capture_output=True)

        base, _ = start_dashboard(procs, dashboard, env, db, "127.0.0.1:0")
        driver = browser(folder)
        driver.get(base + "/")
        wait_for("the markup-named station", lambda: station_card(driver, MARKUP_STATION))
        name = settled(lambda: station_card(driver, MARKUP_STATION).find_element(
            By.CSS_SELECTOR, ".name").text)
        assert name == MARKUP_STATION, name
        assert no_alert(driver), "the station's name ran as a script"
        assert not driver.find_elements(By.CSS_SELECTOR, ".station h2 script")

        # One board of this run keeps a serial that is not the one written: a failed attempt.
        subprocess.run([emulator, "ctl", "mangle-write", "0", "1"], env=env, check=True,
                       capture_output=True)
        run = procs.start(program + [STATION, "--order", ORDER, "--count", str(COUNT),
                                     "--operator", OPERATOR], env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
        wait_for("the station to show running", lambda: (
            station_card(driver, STATION) is not None and
            station_card(driver, STATION).find_element(By.CSS_SELECTOR, ".state").text
            .startswith("running")), 60, 0.1)
        if screenshots:
            driver.save_screenshot(os.path.join(screenshots, "dashboard-line-running.png"))
        out, err = run.communicate(timeout=120)
        assert run.returncode != 0 and "verified" in out, out + err
        wait_for("the verified count", lambda: station_card(driver, STATION).find_element(
            By.CSS_SELECTOR, ".verified").text == str(BRIDGES - 1))
        def card_text(station, part):
            return settled(lambda: station_card(driver, station).find_element(
                By.CSS_SELECTOR, part).text)
        assert card_text(STATION, ".failed") == "1"
        assert card_text(STATION, ".state").startswith("idle")
        assert driver.execute_script("return document.body.dataset.live") == "events", \
            "the line does not follow the server's event stream"
        assert card_text(STATION, ".order-name") == ORDER
        assert card_text(STATION, ".operator") == OPERATOR
        assert card_text(MARKUP_STATION, ".operator") != OPERATOR  # its own: the login name
        if screenshots:
            driver.save_screenshot(os.path.join(screenshots, "dashboard-line-order.png"))

        # The trail's file gone for a while: the page says so, and recovers by itself.
        def banner():
            status = driver.find_element(By.ID, "status")
            return status.text if status.is_displayed() else ""
        os.rename(db, db + ".away")
        wait_for("the page to say the database is lost",
                 lambda: banner().startswith("The database cannot be reached"), 30)
        os.rename(db + ".away", db)
        wait_for("the page to recover", lambda: banner() == "" and
                 station_card(driver, STATION) is not None, 30)

        # The whole trail's page and the order's page, each against audit --summary.
        attempts, results = audit_counts(cli, env, db)
        summary = audit_summary(cli, env, db)["total"]
        assert summary["attempts"] == attempts, (summary, attempts)
        shown, rows = order_page(driver, base + "/order", attempts)
        assert rows == results, (rows, results)
        assert_figures_are_the_summary(shown, rows, summary)
        assert shown["boards"] == str(2 * BRIDGES), shown
        assert shown["first-pass-yield"] == "87.5 %", shown  # 7 of 8 boards
        if screenshots:
            driver.save_screenshot(os.path.join(screenshots, "dashboard-order.png"))

        of_order = audit_summary(cli, env, db, ORDER)["total"]
        assert of_order["attempts"] == BRIDGES, of_order
        shown, rows = order_page(driver, base + "/order?name=" + urllib.parse.quote(ORDER),
                                 BRIDGES)
        assert settled(lambda: driver.find_element(By.CSS_SELECTOR, "h1").text) == "Order " + ORDER
        assert "null" not in settled(lambda: driver.find_element(By.ID, "main").text).split(), \
            "a missing part shown"
        assert_figures_are_the_summary(shown, rows, of_order)
        assert shown["first-pass-yield"] == "75.0 %", shown  # 3 of 4 boards
        assert settled(lambda: driver.find_element(By.CSS_SELECTOR, ".progress-text").text) == \
            "%d of %d" % (BRIDGES - 1, COUNT)
        assert driver.find_elements(By.CSS_SELECTOR, ".chart svg rect.bar-failed")
        if screenshots:
            driver.save_screenshot(os.path.join(screenshots, "dashboard-order2.png"))

        # The orders page lists it with its count, beside the attempts of no order.
        driver.get(base + "/orders")
        listed = wait_for("the orders", lambda: {
            r.get_attribute("data-order"): (r.find_element(By.CSS_SELECTOR, ".verified").text,
                                            r.find_element(By.CSS_SELECTOR, ".count").text)
            for r in driver.find_elements(By.CSS_SELECTOR, "tr.order")})
        assert listed == {ORDER: (str(BRIDGES - 1), str(COUNT)), "": (str(BRIDGES), "–")}, listed

        # The board page: every attempt of one board of the station, as audit lists them.
        trail = json.loads(subprocess.run([cli, "audit", "--db", db, "--json"], env=env,
                                          capture_output=True, text=True,
                                          check=True).stdout)["attempts"]
        mine = [a for a in trail if a["station"] == STATION and a["result"] != "verified"]
        assert len(mine) == 1, mine
        serial = mine[0]["serial"]
        expected = [str(a["id"]) for a in trail
                    if a["station"] == STATION and a["instance"] == mine[0]["instance"]]
        driver.get(base + "/board?serial=" + urllib.parse.quote(serial))
        wait_for("the board's attempts", lambda: [
            r.get_attribute("data-id")
            for r in driver.find_elements(By.CSS_SELECTOR, "table.attempts tbody tr")] == expected)
        first_row = settled(lambda: [
            driver.find_element(By.CSS_SELECTOR, "table.attempts tbody tr " + part).text
            for part in (".serial", ".result")])
        assert first_row == [serial, mine[0]["result"]], first_row
        if screenshots:
            driver.save_screenshot(os.path.join(screenshots, "dashboard-board.png"))

        # Served for other machines: refused without the token, opened by the one-time link.
        token_file = os.path.join(folder, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("browser-test-token-0123456789\n")
        other, login = start_dashboard(procs, dashboard, env, db, "127.0.0.2:0", token_file)
        try:
            urllib.request.urlopen(other + "/api/line", timeout=10)
            raise AssertionError("the line was served without the token")
        except urllib.error.HTTPError as e:
            assert e.code == 401, e.code
        driver.get(other + "/")
        wait_for("the refusal", lambda: driver.find_elements(By.ID, "refused"))
        assert not driver.find_elements(By.CSS_SELECTOR, ".station")
        driver.get(login)
        wait_for("the line after the login", lambda: station_card(driver, STATION))
        print("browser test passed", flush=True)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        procs.stop_all()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":

    sys.exit(main())
