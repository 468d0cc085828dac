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

// The server's own words when it refuses; a reply without any still says
// that something failed.
function why(status, text) {
  if (text) return text;
  return status ? "the server answered " + status + "." : "no answer from the server.";
}

function saveSettings(then) {
  post("config", settingsBody(), function (status, text) {
    if (status !== 200) { show("Not saved: " + why(status, text)); return; }
    show("Saved to mv_serv.conf.");
    if (then) then();
  });
}

function saveAndRun() {
  saveSettings(function () {
    post("runserver", "runserver", function (status, text) {
      if (status !== 200) { show("Not started: " + why(status, text)); return; }
      show("Broadcasting has started: reload this page on the new port.");
    });
  });
}

function exitSetup() {
  post("exit", "exit", function (status, text) {
    if (status !== 200) { show("Not stopped: " + why(status, text)); return; }
    show("The server has stopped.");
  });
}
