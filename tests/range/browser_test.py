#!/usr/bin/python3
"""The range view's pages in Debian's chromium (driven by Selenium), against the real program with
its embedded mosquitto and targets simulated by publishing what targets publish.

Usage: browser_test.py BIN_DIR   (BREVAKT_SCREENSHOT_DIR set: also saves the README's pictures)
"""
import csv
import io
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

BIN_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else "build/dev/bin"
SCREENSHOTS = os.environ.get("BREVAKT_SCREENSHOT_DIR")
PASSWORD = "range officer 1"
MARKUP_ID = "<img src=x onerror=window.__owned=1>"
LONG_ID = "L" * 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Range:
    """brevakt-range in a temporary data directory, with its own broker on loopback."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.dir.name, "data")
        self.mqtt = free_port()
        self.http = free_port()
        prog = os.path.join(BIN_DIR, "brevakt-range")
        subprocess.run([prog, "--data", self.data, "--set-password"], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True, timeout=60)
        self.out = open(os.path.join(self.dir.name, "range.out"), "w")
        self.proc = subprocess.Popen(
            [prog, "--data", self.data, "--mqtt-port", str(self.mqtt), "--loopback-broker",
             "--http", "127.0.0.1:%d" % self.http, "--announce-to", "127.0.0.1:9"],
            stdout=self.out, stderr=subprocess.STDOUT)
        self.url = "http://127.0.0.1:%d/" % self.http
        wait_for(lambda: self._up(), 30, "the range program")

    def _up(self):
        try:
            urllib.request.urlopen(self.url + "api/me", timeout=2).read()
            return True
        except OSError:
            return False

    def publish(self, topic, payload, retain=False):
        args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.mqtt), "-u", "shoot", "-P",
                "plume3147", "-q", "1", "-t", topic, "-m", payload]
        subprocess.run(args + (["-r"] if retain else []), check=True, timeout=15)

    def target(self, tid, online=True, camera="ok", scene="ok", ring_width=14.0):
        self.publish("shoot/target/register/" + tid, json.dumps(
            {"mac": "00-00-00-00-00-01", "name": "A001", "target_id": tid,
             "timestamp": int(time.time()), "version": "1.0"}))
        self.status(tid, online, camera, scene, ring_width)

    def status(self, tid, online=True, camera="ok", scene="ok", ring_width=14.0):
        body = {"online": online, "target_id": tid, "timestamp": int(time.time())}
        if online:
            body.update({"camera": camera, "ring_width": ring_width, "scene": scene,
                         "shot_type": "Rifle", "version": "2.0.0"})
        self.publish("shoot/target/status/" + tid, json.dumps(body, sort_keys=True), retain=True)

    def shot(self, tid, gun, score, x, y, ts):
        self.publish("shoot/score/" + tid, json.dumps(
            {"gun_id": gun, "position": "(%f,%f)" % (x, y), "score": score,
             "shoot_timestamp": ts, "status": 1000, "target_id": tid, "target_name": "A001",
             "timestamp": ts, "token": ""}))

    def stored_shots(self):
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.data, "range.db"), uri=True)
        try:
            return db.execute("SELECT target, gun, shooter, shoot_ts, score, position, phase "
                              "FROM shots ORDER BY id").fetchall()
        finally:
            db.close()

    def get(self, path):
        return urllib.request.urlopen(self.url + path, timeout=10).read().decode()

    def post(self, path, body, cookie=None):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        if cookie:
            req.add_header("Cookie", cookie)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.headers.get("Set-Cookie")
        except urllib.error.HTTPError as e:
            return e.code, None

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        self.dir.cleanup()


def browser(profile):
    o = Options()
    o.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--no-first-run",
              "--disable-dev-shm-usage", "--user-data-dir=" + profile,
              "--window-size=1280,900", "--lang=en-US"):
        o.add_argument(a)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    d.set_page_load_timeout(60)
    return d


class RangeViewInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.range = Range()
        cls.profile = tempfile.TemporaryDirectory()
        cls.driver = browser(cls.profile.name)
        r = cls.range
        now = int(time.time())
        r.target("LANE-01")
        r.target("LANE-02", camera="lost", scene="bright_spot")
        r.target(MARKUP_ID)
        r.target(LONG_ID)
        for i, (s, x, y) in enumerate([(10.4, 3, -2), (9.6, -8, 5), (10.9, 0.5, 0.5)]):
            r.shot("LANE-01", "7", s, x, y, now + i)
        r.shot(MARKUP_ID, "<b>gun</b>", 8.2, 30, 20, now)
        r.shot(LONG_ID, "3", 9.9, 10, 4, now)
        wait_for(lambda: len(r.stored_shots()) == 5, what="the first shots")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.profile.cleanup()
        cls.range.close()

    def open(self, page):
        self.driver.get(self.range.url + page)

    def tile(self, tid):
        for t in self.driver.find_elements(By.CSS_SELECTOR, ".tile"):
            if t.get_attribute("data-id") == tid:
                return t
        return None

    def test_a_shot_reaches_the_lane_tile_live(self):
        self.open("index.html?lang=en")
        wait_for(lambda: self.tile("LANE-01"), what="the tile")
        wait_for(lambda: "Shots 3" in self.tile("LANE-01").text, what="three shots")
        # A shot after the page loaded arrives by the live events.
        self.range.shot("LANE-01", "7", 9.1, 20, 20, int(time.time()) + 100)
        wait_for(lambda: self.tile("LANE-01").find_element(By.CSS_SELECTOR, ".last").text == "9.1",
                 what="the new shot on the tile")
        self.assertIn("Shots 4", self.tile("LANE-01").text)
        self.assertIn("40.0", self.tile("LANE-01").text)  # 10.4 + 9.6 + 10.9 + 9.1

    def test_an_offline_target_shows_offline(self):
        self.open("index.html?lang=en")
        wait_for(lambda: self.tile("LANE-02"), what="the tile")
        self.assertIn("camera lost", self.tile("LANE-02").text)
        self.assertIn("bright spot", self.tile("LANE-02").text)
        self.range.status("LANE-02", online=False)  # its last will
        wait_for(lambda: "offline" in self.tile("LANE-02").get_attribute("class"),
                 what="the tile offline")
        self.assertIn("offline", self.tile("LANE-02").text)

    def test_markup_from_a_target_shows_as_text(self):
        self.open("index.html?lang=en")
        tile = wait_for(lambda: self.tile(MARKUP_ID), what="the tile")
        self.assertEqual(tile.find_element(By.CSS_SELECTOR, ".id").text, MARKUP_ID)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#tiles img"), [])
        self.open("lane.html?lang=en&id=" + urllib.parse.quote(MARKUP_ID))
        wait_for(lambda: self.driver.find_element(By.ID, "title").text == MARKUP_ID, what="lane")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "main img"), [])
        self.assertIsNone(self.driver.execute_script("return window.__owned"))

    def test_long_ids_do_not_break_the_layout(self):
        for width in (1280, 380):
            self.driver.set_window_size(width, 900)
            self.open("index.html?lang=en")
            tile = wait_for(lambda: self.tile(LONG_ID), what="the tile")
            overflow = self.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(overflow, 0, "page wider than the window at %d" % width)
            self.assertLessEqual(tile.size["width"], width)
        self.driver.set_window_size(1280, 900)

    def test_changes_need_the_officers_login(self):
        status, _ = self.range.post("api/shooter", {"target": "LANE-01", "name": "Ann"})
        self.assertEqual(status, 401)
        status, _ = self.range.post("api/login", {"password": "wrong"})
        self.assertEqual(status, 401)
        self.open("lane.html?lang=en&id=LANE-01")
        officer = self.driver.find_element(By.CSS_SELECTOR, ".officer")
        self.assertFalse(officer.is_displayed())
        self.driver.find_element(By.ID, "login").click()
        self.driver.find_element(By.ID, "password").send_keys(PASSWORD)
        self.driver.find_element(By.CSS_SELECTOR, "#login-form button[type=submit]").click()
        wait_for(lambda: officer.is_displayed(), what="the officer's controls")
        name = self.driver.find_element(By.ID, "shooter-name")
        name.clear()
        name.send_keys("Wang Fang <i>")
        self.driver.find_element(By.CSS_SELECTOR, "#shooter-form button").click()
        wait_for(lambda: self.driver.find_element(By.ID, "shooter").text == "Wang Fang <i>",
                 what="the shooter's name")
        wait_for(lambda: "shooter: Wang Fang <i>" in self.driver.find_element(By.ID, "changes").text,
                 what="the change in the log")
        cookie = self.driver.get_cookie("range_session")
        self.assertTrue(cookie["httpOnly"])
        self.assertEqual(cookie["sameSite"], "Strict")
        self.driver.find_element(By.ID, "login").click()  # log out
        wait_for(lambda: not officer.is_displayed(), what="the controls hidden")

    def test_oversized_or_malformed_changes_change_nothing(self):
        status, cookie = self.range.post("api/login", {"password": PASSWORD})
        self.assertEqual(status, 200)
        cookie = cookie.split(";")[0]
        before = json.loads(self.range.get("api/changes"))
        status, _ = self.range.post("api/shooter", {"target": "LANE-02", "name": "N" * 200}, cookie)
        self.assertEqual(status, 400)
        status, _ = self.range.post("api/shooter", {"target": "NO-SUCH-LANE", "name": "Ann"}, cookie)
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(self.range.get("api/changes")), before)

    def test_csv_equals_the_stored_shots(self):
        text = self.range.get("shots.csv")
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], ["target", "gun", "shooter", "time", "score", "position", "kind",
                                   "match", "token_ok"])
        stored = self.range.stored_shots()
        self.assertEqual(len(rows) - 1, len(stored))
        for row, s in zip(rows[1:], stored):
            self.assertEqual(row[0].lstrip("'") if s[0][0] in "=+-@" else row[0], s[0])
            self.assertEqual(row[1], s[1])
            self.assertEqual(row[2], s[2])
            self.assertEqual(row[4], "%.1f" % s[4])
            self.assertEqual(row[5], s[5])
            self.assertEqual(row[6], s[6])
        lane = list(csv.reader(io.StringIO(self.range.get("shots.csv?lane=" + urllib.parse.quote(LONG_ID)))))
        self.assertEqual(len(lane), 2)
        self.assertEqual(lane[1][0], LONG_ID)

    def test_z_screenshots_in_both_languages(self):
        if not SCREENSHOTS:
            self.skipTest("BREVAKT_SCREENSHOT_DIR not set")
        os.makedirs(SCREENSHOTS, exist_ok=True)
        status, cookie = self.range.post("api/login", {"password": PASSWORD})
        self.assertEqual(status, 200)
        cookie = cookie.split(";")[0]
        self.range.post("api/shooter", {"target": "LANE-01", "name": "Li Na"}, cookie)
        self.range.post("api/shooter", {"target": LONG_ID, "name": "Maximilian Alexander von Hohenberg-Lichtenstein"}, cookie)
        self.range.post("api/match/start", {"name": "Club night", "targets": ["LANE-01", LONG_ID]}, cookie)
        now = int(time.time()) + 1000
        scores = [10.2, 9.8, 10.5, 9.4, 10.0, 10.7, 9.9, 10.1, 8.9, 10.3, 10.4, 9.7]
        for i, s in enumerate(scores):
            self.range.shot("LANE-01", "7", s, (i % 5 - 2) * 3.5, (i % 3 - 1) * 4.0, now + i)
            self.range.shot(LONG_ID, "3", round(s - 0.4, 1), (i % 4 - 2) * 5.0, (i % 3) * 3.0, now + i)
        wait_for(lambda: len(self.range.stored_shots()) >= 2 * len(scores) + 5, what="match shots")
        for lang in ("en", "zh"):
            for page, name in (("index.html", "lanes"), ("lane.html?id=LANE-01&", "lane"),
                               ("results.html", "results")):
                sep = "&" if page.endswith("&") else "?"
                self.open(page.rstrip("&") + sep + "lang=" + lang)
                time.sleep(1.0)  # the plot is drawn after the data arrived
                self.driver.save_screenshot(os.path.join(SCREENSHOTS, "range-%s-%s.png" % (name, lang)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
