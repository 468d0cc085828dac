// Hands the written configuration back as a download through /configs.
function downloadConfig() {
  var fn = document.getElementById("fn").value;
  var body = document.getElementById("body").value;
  // The server decodes the query once for the request and once per piece.
  var inner = "fn=" + encodeURIComponent(fn) + "&body=" + encodeURIComponent(body);
  window.location = "configs?query=" + encodeURIComponent(inner);
}

function exitBuilder() {
  var x = new XMLHttpRequest();
  x.open("POST", "exit", true);
  x.send("exit\n");
}
