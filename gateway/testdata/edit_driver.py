"""Drives the editor's page, served by ks-admin, in headless Chromium.

Usage: edit_driver.py URL USER PASSWORD MODE [FIELD] [SCREENSHOT] [TEXT]
  MODE "form": type TEXT (" typed" by default) into FIELD, note the "changed_" field, ask closeIfOK
  (answering no), save, and read what the modify program received.
  MODE "look": only load the page and report its DOM.
Every request carries Basic credentials. Dialogs are counted, never shown.
Prints one JSON object with what it saw.
"""
import atexit
import base64
import json
import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

url, user, password, mode = sys.argv[1:5]
field = sys.argv[5] if len(sys.argv) > 5 else ""
shot = sys.argv[6] if len(sys.argv) > 6 else ""
typed = sys.argv[7] if len(sys.argv) > 7 else " typed"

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
token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
driver.execute_cdp_cmd("Network.enable", {})
driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})
COUNT_DIALOGS = """
window.__dialogs = 0;
for (const f of ['alert', 'confirm', 'prompt'])
  window[f] = function () { window.__dialogs++; return false; };
"""
DOM = """
const els = Array.from(document.getElementsByTagName('*'));
const form = document.modifyEntryForm;
const fields = {};
if (form) for (const e of Array.from(form.elements)) if (e.name) fields[e.name] = e.value;
return {tags: els.map(e => e.tagName), scripts: document.scripts.length, charset: document.characterSet,
        injected: !!document.getElementById('injected'), fields: fields,
        text: document.body ? document.body.innerText : ''};
"""
result = {}
try:
    if mode == "look":
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": COUNT_DIALOGS})
    driver.get(url)
    time.sleep(0.3)
    # The browser's own request for a site icon is not the page's.
    result["console"] = [e["message"] for e in driver.get_log("browser")
                         if e["level"] == "SEVERE" and "favicon.ico" not in e["message"]]
    result["dom"] = driver.execute_script(DOM)
    if shot:
        driver.save_screenshot(shot)
    if mode == "look":
        result["dialogs"] = driver.execute_script("return window.__dialogs;")
    else:
        box = driver.find_element(By.NAME, field)
        box.send_keys(typed)
        driver.find_element(By.TAG_NAME, "body").click()
        attr = field.split("_")[-1]
        result["changed"] = driver.execute_script(
            "const f = document.modifyEntryForm['changed_' + arguments[0]]; return f ? f.value : null;", attr)
        driver.execute_script("setTimeout(closeIfOK, 0);")
        time.sleep(0.5)
        try:
            alert = driver.switch_to.alert
            result["closePrompt"] = alert.text
            alert.dismiss()
        except NoAlertPresentException:
            result["closePrompt"] = None
        save = [b for b in driver.find_elements(By.TAG_NAME, "input") if b.get_attribute("value") == "Save"]
        save[0].click()
        for _ in range(50):
            if "domodify" in driver.current_url:
                break
            time.sleep(0.1)
        time.sleep(0.3)
        result["after"] = driver.current_url
        result["posted"] = driver.execute_script("return document.body ? document.body.innerText : '';")
finally:
    driver.quit()
print(json.dumps(result))
