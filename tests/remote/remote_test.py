#!/usr/bin/env python3
"""The remote control against the clients people use: transmission-remote (Debian's
transmission-cli) and a real browser (headless Chromium driven by Selenium).

    remote_test.py --brindle PATH [--docs FOLDER] CASE [--keep]

Each case starts opentracker, a seeding Brindle and a Brindle with the remote control switched on,
each on a loopback address of its own, bounds every wait and stops everything by process id. A case
whose programs are missing exits with 77 (skipped) and says what to install.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "interop"))
import harness  # noqa: E402
from harness import (Brindle, Failure, Opentracker, Skip, free_port, log, loopback_block,  # noqa: E402
                     make_payload, make_torrent, wait_until)

NAME = "remote payload"
LAYOUT = [("notes.txt", 3000), ("data/a.bin", 400003), ("data/b.bin", 250000)]
USER, PASSWORD = "admin", "open sesame"


class Setup:
    """A payload and its torrent, opentracker, a Brindle seed, and the Brindle under test."""

    def __init__(self, session, exe, login=False, seed_settings=()):
        host = loopback_block()
        self.session = session
        self.data = session.mkdir("payload", mode=0o755)
        self.payload = make_payload(self.data, NAME, LAYOUT)
        self.torrent = os.path.join(self.data, NAME + ".torrent")
        tracker_port = free_port(host(1))
        self.info_hash = make_torrent(self.payload, self.torrent, "http://%s:%d/announce" % (host(1), tracker_port))
        self.tracker = Opentracker(session, host(1), tracker_port, [self.info_hash])
        self.seed = Brindle(session, exe, "seed", host(2), free_port(host(2)), seed=self.torrent,
                            settings=list(seed_settings))
        self.tracker.wait_for_seeds(self.info_hash, timeout=60, watch=[self.seed.proc])
        self.addr = host(3)
        self.rpc_port = free_port(self.addr)
        settings = ["Remote.Enable=1", "Remote.Address=" + self.addr, "Remote.Port=%d" % self.rpc_port,
                    "Remote.Whitelist=127.*"]
        if login:
            settings += ["Remote.Username=" + USER, "Remote.Password=" + PASSWORD]
        self.brindle = Brindle(session, exe, "remote", self.addr, free_port(self.addr), settings=settings)
        self.url = "http://%s:%d/" % (self.addr, self.rpc_port)
        wait_until("the remote control to listen", lambda: harness.can_connect(self.addr, self.rpc_port), 15,
                   watch=[self.brindle.proc])


def remote(setup, *args, auth=True, check=True):
    argv = ["transmission-remote", "%s:%d" % (setup.addr, setup.rpc_port)]
    if auth:
        argv += ["-n", "%s:%s" % (USER, PASSWORD)]
    argv += list(args)
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    out = result.stdout + result.stderr
    if check and result.returncode != 0:
        raise Failure("%s failed (%d):\n%s" % (" ".join(args), result.returncode, out))
    return out


def expect(text, *needles):
    for needle in needles:
        if needle not in text:
            raise Failure("expected %r in:\n%s" % (needle, text))


def transmission_remote(session, exe, docs):
    setup = Setup(session, exe, login=True)
    with open(setup.brindle.proc.err_path) as f:
        expect(f.read(), "web interface and Transmission RPC at " + setup.url)
    expect(remote(setup, "-si"), "Daemon version: Brindle", "RPC version: 17", "Download directory: " + setup.brindle.root)

    # A limit, then none again: the session settings the RPC maps onto Brindle's.
    remote(setup, "-d", "300")
    expect(remote(setup, "-si"), "Download speed limit: 300 kB/s")
    remote(setup, "-D")
    expect(remote(setup, "-si"), "Download speed limit: Unlimited (Disabled limit: 300 kB/s")

    # Added paused: it waits; started, it completes from the seed.
    expect(remote(setup, "--start-paused", "-a", setup.torrent), "success")
    listing = remote(setup, "-l")
    expect(listing, NAME, "Stopped")
    expect(remote(setup, "-t", "1", "-i"), "Name: " + NAME, "Hash: " + setup.info_hash.lower(), "State: Stopped")
    remote(setup, "-t", "1", "-s")
    last = {}
    done = os.path.join(setup.brindle.root, "Downloads", NAME)

    def complete():
        last["info"] = remote(setup, "-t", "1", "-i")
        return "Percent Done: 100%" in last["info"] and not harness.compare_trees(setup.payload, done)
    try:
        wait_until("the download to complete", complete, 60, interval=0.5, watch=[setup.brindle.proc, setup.seed.proc])
    except Failure as e:
        raise Failure("%s; it shows:\n%s" % (e, last.get("info")))
    harness.assert_same_tree(setup.payload, done, "the remote Brindle")
    files = remote(setup, "-t", setup.info_hash, "-f")
    expect(files, "notes.txt", "data/a.bin", "data/b.bin", "100%")
    expect(remote(setup, "-t", "1", "-it"), "Tracker 0: %s:%d" % (setup.tracker.addr, setup.tracker.port))
    remote(setup, "-t", "1", "-pi")
    expect(remote(setup, "-t", "1", "-v"), "success")
    expect(remote(setup, "-t", "all", "-i"), "Percent Done: 100%")

    # A duplicate (also as a magnet link), a broken magnet link, a port test.
    remote(setup, "-a", setup.torrent)
    if remote(setup, "-l").count(NAME) != 1:
        raise Failure("adding the torrent again made a second download")
    magnet = "magnet:?xt=urn:btih:" + setup.info_hash + "&dn=x"
    expect(remote(setup, "-a", magnet), "success")
    if remote(setup, "-l").count(NAME) != 1:
        raise Failure("adding the torrent's magnet link made a second download")
    expect(remote(setup, "-a", "magnet:?xt=urn:btih:123", check=False), "invalid magnet link")
    expect(remote(setup, "-pt", check=False), "port-test is not available")

    # Removed with its data: gone from the list and from the disk.
    remote(setup, "-t", "1", "--remove-and-delete")
    wait_until("the download to leave the list", lambda: NAME not in remote(setup, "-l"), 10)
    if os.path.exists(os.path.join(done, "notes.txt")):
        raise Failure("removing with data left %s" % done)

    # Wrong passwords: the first few are answered at once, later ones slowly; the right password
    # is never refused or held up for them (a remote that tries a stored password first, or someone
    # else behind the same address, must not lock the user out).
    expect(remote(setup, "-l", auth=False, check=False), "Unauthorized")

    def wrong_login():
        start = time.monotonic()
        bad = subprocess.run(["transmission-remote", "%s:%d" % (setup.addr, setup.rpc_port), "-n", USER + ":wrong",
                              "-l"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        expect(bad.stdout + bad.stderr, "Unauthorized")
        return time.monotonic() - start
    for _ in range(5):
        wrong_login()
        expect(remote(setup, "-l"), "Sum:")
    slow = wrong_login()
    if slow < 1.0:
        raise Failure("the sixth wrong password was answered in %.2f s, without a delay" % slow)
    started = time.monotonic()
    expect(remote(setup, "-l"), "Sum:")
    if time.monotonic() - started >= 1.0:
        raise Failure("the right password was held up after wrong ones")
    session.stop(setup.brindle.proc)
    with open(os.path.join(setup.brindle.root, "Registry.reg"), encoding="utf-8", errors="replace") as f:
        if PASSWORD in f.read():
            raise Failure("the password is in the settings file in clear")


def web_interface(session, exe, docs):
    try:
        from selenium import webdriver
        from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
    except ImportError:
        raise Skip("needs Selenium for python3; install with: apt-get install python3-selenium")
    # The seed serves slowly enough that the download can be paused half-way.
    setup = Setup(session, exe, login=True, seed_settings=["Torrent.Uploads=120000"])
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1100,700", "--user-data-dir=" + session.mkdir("chromium-profile")]:
        options.add_argument(flag)
    service = Service(shutil.which("chromedriver"), log_path=session.path("chromedriver.log"))
    try:
        driver = webdriver.Chrome(service=service, options=options)
    except WebDriverException as e:
        raise Skip("headless Chromium does not start here: %s" % e.msg)
    session.cleanups.append(driver.quit)
    driver.set_page_load_timeout(20)

    def shot(name):
        if docs:
            os.makedirs(docs, exist_ok=True)
            driver.save_screenshot(os.path.join(docs, name))

    def wait(what, predicate, timeout=30):
        return wait_until(what, predicate, timeout, interval=0.2, watch=[setup.brindle.proc])

    def row_text(cls):
        # The list is drawn again at every refresh: read it in one step.
        return driver.execute_script(
            "const c = document.querySelector('#torrents tbody tr .' + arguments[0]); return c ? c.textContent : '';", cls)

    def click(selector):
        for _ in range(5):
            try:
                return driver.find_element(By.CSS_SELECTOR, selector).click()
            except StaleElementReferenceException:
                time.sleep(0.1)
        raise Failure("%s kept being drawn again" % selector)

    # A login is asked for first: the page's own form, not the browser's.
    driver.get(setup.url)
    wait("the login form", lambda: driver.find_element(By.ID, "login-form").is_displayed())
    driver.find_element(By.ID, "login-user").send_keys(USER)
    driver.find_element(By.ID, "login-password").send_keys(PASSWORD + "\n")
    wait("the downloads list", lambda: driver.find_element(By.ID, "main").is_displayed())

    # Added from a file upload; paused half-way; resumed; complete.
    driver.find_element(By.ID, "file-input").send_keys(setup.torrent)
    driver.find_element(By.ID, "add-button").click()
    wait("the download to show", lambda: row_text("name") == NAME)
    click("#torrents tbody tr")
    wait("data to arrive", lambda: row_text("state") == "Downloading" and row_text("percent") not in ("", "0%"))
    click("#pause")
    wait("the download to pause", lambda: row_text("state") == "Paused")
    shot("web-ui-paused.png")
    click("#resume")
    done = os.path.join(setup.brindle.root, "Downloads", NAME)
    wait("the download to complete", lambda: row_text("percent") == "100%" and not harness.compare_trees(setup.payload, done),
         60)
    wait("the seeding state", lambda: row_text("state") == "Seeding")
    wait("the file list", lambda: "data/b.bin" in driver.find_element(By.ID, "detail-body").text)
    shot("web-ui.png")

    # Keyboard: the list sorts from its header and moves the selection with the arrows.
    header = driver.find_element(By.CSS_SELECTOR, 'th[data-key="totalSize"] button')
    header.send_keys("\n")
    if header.find_element(By.XPATH, "..").get_attribute("aria-sort") != "ascending":
        raise Failure("the Size header did not sort the list")

    # Removed with its data, after the browser's question.
    click("#remove-data")
    driver.switch_to.alert.accept()
    wait("the download to leave the list", lambda: not driver.find_elements(By.CSS_SELECTOR, "#torrents tbody tr"))
    wait("the data to be deleted", lambda: not os.path.exists(os.path.join(done, "notes.txt")))


CASES = {
    "transmission_remote": (transmission_remote, ["opentracker", "transmission-remote"]),
    "web_interface": (web_interface, ["opentracker", "chromium", "chromedriver"]),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--brindle", required=True, help="the brindle executable")
    parser.add_argument("--docs", help="where the web interface's screenshots go (docs/ holds copies)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder after a success")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    run, programs = CASES[args.case]
    if args.case == "web_interface" and sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        # Debian's python3-selenium belongs to the system's Python.
        try:
            import selenium  # noqa: F401
        except ImportError:
            os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    harness.PACKAGES.update({"transmission-remote": "transmission-cli", "chromium": "chromium",
                             "chromedriver": "chromium-driver"})
    return harness.run_case("remote-" + args.case, args.brindle, lambda session: run(session, args.brindle, args.docs),
                            keep=args.keep, programs=programs)


if __name__ == "__main__":
    sys.exit(main())
