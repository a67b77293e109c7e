// Shows that the bridge to the core is there.
const status = document.getElementById("status");
if (window.__OSTRILO__) {
  window.__OSTRILO__.invoke("plugin:app|version", {}).then(
    (version) => { status.textContent = `Core ${version} connected; this build carries no front end yet.`; },
    (error) => { status.textContent = String(error); });
}
