import { mount } from 'svelte';
import App from './App.svelte';
import './styles/fonts.css';
import './kit/tokens.css';
import './kit/base.css';
import './kit/form.css';

const target = document.getElementById('app');
if (!target) {
  throw new Error('index.html has no element with the id "app" to mount the interface into');
}

export default mount(App, { target });
