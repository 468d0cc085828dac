// Posts the main settings to /config, then ends setup with /runserver or /exit.
var fields = ["portbase", "password", "adminpassword", "maxuser", "logfile"];

function post(path, body, done) {
  var x = new XMLHttpRequest();
  x.open("POST", path, true);
  x.onreadystatechange = function () {
    if (x.readyState === 4) done(x.status, x.responseText);
  };
  // The server reads a posted body as one line: it must end with a line feed.
  x.send(body + "\n");
}

function settingsBody() {
  var parts = [];
  for (var i = 0; i < fields.length; i++) {
    var v = document.getElementById(fields[i]).value;
    if (v !== "") parts.push(fields[i] + "=" + encodeURIComponent(v));
  }
  return parts.join("&");
}

function show(text) {
  document.getElementById("status").textContent = text;
}

function saveSettings(then) {
  post("config", settingsBody(), function (status, text) {
    if (status !== 200) { show("Not saved: " + text); return; }
    show("Saved to mv_serv.conf.");
    if (then) then();
  });
}

function saveAndRun() {
  saveSettings(function () {
    post("runserver", "runserver", function () { show("Broadcasting has started: reload this page on the new port."); });
  });
}

function exitSetup() {
  post("exit", "exit", function () { show("The server has stopped."); });
}
