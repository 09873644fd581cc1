// Sends the login form to the administration API; on success the reload lets
// the page route answer with the dashboard at the same address.
(function () {
  'use strict';

  var form = document.getElementById('login-form');
  if (!form) {
    return;
  }

  form.addEventListener('submit', async function (event) {
    event.preventDefault();
    var username = document.getElementById('username').value;
    var password = document.getElementById('password').value;

    var data;
    try {
      var response = await fetch('/admin/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: username, password: password }),
      });
      data = await response.json();
    } catch (err) {
      alert('Connection error');
      return;
    }

    if (data && data.success === true) {
      window.location.reload();
      return;
    }
    alert(data && data.message ? data.message : 'Login failed');
  });
})();
