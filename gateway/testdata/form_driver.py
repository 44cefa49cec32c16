"""Drives an edit or add page of the gateway in headless Chromium.

Usage: form_driver.py PAGE.html MODE FIELD
  MODE is "edit" or "add"; FIELD the name of a text field to type into.

Serves the page over HTTP on 127.0.0.1 together with a stub of the modify
program that answers with the posted body as plain text, then: reads the
console, types into FIELD, checks the "changed_" field on edit pages, asks
closeIfOK (which must ask before closing), saves, and prints one JSON
object with what it saw.
"""
import atexit
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

page_path, mode, field = sys.argv[1], sys.argv[2], sys.argv[3]
with open(page_path, "rb") as f:
    page = f.read()
posted = []


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(page)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        posted.append({"path": self.path, "body": body.decode("latin-1")})
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = "http://127.0.0.1:%d/page.html" % server.server_address[1]

options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
    options.add_argument(a)
options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
# Chromium keeps a directory of its own under the temporary directory (its
# single-instance socket) and leaves it behind when it is ended: it gets a
# private temporary directory, removed when this script ends.
browser_tmp = tempfile.mkdtemp(prefix="ks-browser-")
atexit.register(shutil.rmtree, browser_tmp, True)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=dict(os.environ, TMPDIR=browser_tmp)),
                          options=options)
result = {}
try:
    driver.get(url)
    result["console"] = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    box = driver.find_element(By.NAME, field)
    box.send_keys(" typed")
    # Leaving the field fires its onChange.
    driver.find_element(By.TAG_NAME, "body").click()
    if mode == "edit":
        attr = field.rsplit("_", 1)[1]
        result["changed"] = driver.execute_script(
            "return document.modifyEntryForm['changed_' + arguments[0]].value;", attr)
    result["changesMade"] = driver.execute_script("return changesMade();")
    # closeIfOK asks first; answering no keeps the window.
    driver.execute_script("setTimeout(closeIfOK, 0);")
    time.sleep(0.5)
    try:
        alert = driver.switch_to.alert
        result["closePrompt"] = alert.text
        alert.dismiss()
    except NoAlertPresentException:
        result["closePrompt"] = None
    result["stillOpen"] = len(driver.window_handles) == 1
    save = [b for b in driver.find_elements(By.TAG_NAME, "input") if b.get_attribute("value") == "Save"]
    save[0].click()
    for _ in range(50):
        if posted:
            break
        time.sleep(0.1)
    result["posted"] = posted
    result["console_after"] = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
finally:
    driver.quit()
    server.shutdown()
print(json.dumps(result))
